// History task.
#include "cron/history.h"

namespace agent::cron {

void InitDataHistory(CollectorState& state, base::TaskGroup& tasks, base::Clock& clock) {
  tasks.Start("history", [&state, &clock](std::stop_token st) {
    do {
      // Errors are logged by the reader; the previous snapshots stay until the next second.
      (void)funcs::UpdateCpuStat(state.cpu, state.root);
    } while (clock.SleepFor(std::chrono::seconds(1), st));
  });
}

}  // namespace agent::cron
