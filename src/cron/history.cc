// History task.
#include "cron/history.h"

#include "funcs/cpu.h"

namespace agent::cron {

void InitDataHistory(define::TaskGroup& tasks, define::Clock& clock, const define::Root& root) {
  tasks.Start("history", [&clock, root](std::stop_token st) {
    do {
      // Errors are logged by the reader; the previous snapshots stay until the next second.
      (void)funcs::UpdateCpuStat(root);
    } while (clock.SleepFor(std::chrono::seconds(1), st));
  });
}

}  // namespace agent::cron
