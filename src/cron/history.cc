// History refreshers.
#include "cron/history.h"

#include "config/config.h"

namespace agent::cron {

void InitDataHistory(CollectorState& state, base::TaskGroup& tasks, base::Clock& clock) {
  tasks.Start("history-net", [&state, &clock](std::stop_token st) {
    for (;;) {
      // Errors are logged by the refresher; the interfaces keep their previous pairs.
      (void)funcs::UpdateIfStats(state.net, state.root, config::Get()->Collector.IfacePrefix,
                                 clock);
      int64_t period = config::Get()->Interval.Net;
      if (period < 1) {
        config::Update([](config::GlobalConfig& c) {
          if (c.Interval.Net < 1) c.Interval.Net = 60;
        });
        period = 60;
      }
      if (!clock.SleepFor(std::chrono::seconds(period), st)) return;
    }
  });
  tasks.Start("history", [&state, &clock](std::stop_token st) {
    do {
      // Errors are logged by the readers; the previous readings stay until the next second.
      (void)funcs::UpdateCpuStat(state.cpu, state.root);
      (void)funcs::UpdateDiskStats(state.disk, state.root, state.kernelRelease, clock);
    } while (clock.SleepFor(std::chrono::seconds(1), st));
  });
}

}  // namespace agent::cron
