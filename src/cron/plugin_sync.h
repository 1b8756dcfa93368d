// The synchronisation with the heartbeat server: every heartbeat.interval it asks for what this
// host must watch, publishes the processes and ports for the process watcher and the port
// checks, removes plugin files that no item names and starts and stops plugins to match the
// answer; a second task copies the plugin run statistics into the local gauges. Both are periodic
// tasks on the loop, without threads of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/loop.h"
#include "base/periodic.h"
#include "base/status.h"
#include "funcs/watch_lists.h"
#include "metrics/gauges.h"
#include "plugins/scheduler.h"
#include "plugins/stats.h"
#include "tolvik3.pb.h"

namespace agent::cron {

// How the task asks the heartbeat server (the grpc call in the agent; tests answer themselves).
using MineItems =
    std::function<base::Result<::tolvik3::MonitorItemsResponse>(const std::string& ip)>;

// The lists an answer carries, as the watcher and the port checks take them.
void StoreWatchLists(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch);

// One synchronisation with an answer: the watch lists replaced; the plugin directory (created
// with mode 0755 when missing) cleared of every entry that no item's ScriptName contains, with
// the temporary files of downloads under way left alone; then the plugins stopped and started
// to match the items that have a ScriptMD5 (a later item with the same checksum wins; new ones
// start in the answer's order, up to plugins::kMaxRunningPlugins running), or all stopped when
// there is no item. When the directory cannot be listed, prints
// "[cron][syncMinePlugins] Read dir error: <dir>" on standard output and returns an error before
// anything of the plugins changes; when its group or others may write to it, logs
// "[cron][syncMinePlugins] refused plugin dir: <why>" at ERROR and returns that error, again
// before anything of the plugins changes (their runs refuse the directory as well).
base::Status SyncPlugins(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch,
                         plugins::PluginSet& plugins);

// Sets the three plugin gauges from the statistics, labelled "plugin=<script name>".
void PluginsToGauges(const plugins::Stats& stats, metrics::GaugeSet& gauges);

// The two tasks; they stop as they go.
struct PluginSyncTasks {
  std::unique_ptr<base::Periodic> sync;    // syncMinePlugins
  std::unique_ptr<base::Periodic> gauges;  // pluginsToPrometheus
};

// Starts syncMinePlugins on pool and pluginsToPrometheus on the loop. heartbeat.interval is read
// once (below 1: 60 s). The first asks one period after the start and then one period after each
// answer with the configured ip; a failed call (logged by the caller) changes nothing, a failed
// listing is tried again a period later. The second sets the gauges at once and then every
// period. Everything given must outlive the tasks.
[[nodiscard]] PluginSyncTasks SyncMinePlugins(funcs::WatchLists& watch, plugins::PluginSet& plugins,
                                              const plugins::Stats& stats,
                                              metrics::GaugeSet& gauges, base::Loop& loop,
                                              base::Executor& pool, MineItems mine);

}  // namespace agent::cron
