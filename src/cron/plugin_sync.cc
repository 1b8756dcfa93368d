// Synchronisation with the heartbeat server.
#include "cron/plugin_sync.h"

#include "config/config.h"

namespace agent::cron {

void StoreWatchLists(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch) {
  std::vector<funcs::MonitorProcess> processes;
  processes.reserve(static_cast<size_t>(answer.monitorprocesses_size()));
  for (const auto& p : answer.monitorprocesses()) {
    processes.push_back({p.processname(), p.processtype()});
  }
  watch.Replace(std::move(processes), {answer.monitorports().begin(), answer.monitorports().end()});
}

void SyncMinePlugins(funcs::WatchLists& watch, base::TaskGroup& tasks, MineItems mine,
                     base::Clock& clock) {
  const int64_t configured = config::Get()->Heartbeat.Interval;
  const auto period = std::chrono::seconds(configured < 1 ? 60 : configured);
  tasks.Start("plugin-sync", [&watch, &clock, period, mine = std::move(mine)](std::stop_token st) {
    while (clock.SleepFor(period, st)) {
      auto answer = mine(config::Get()->Ip);
      if (!answer.ok()) continue;
      StoreWatchLists(answer.value(), watch);
    }
  });
}

}  // namespace agent::cron
