// The synchronisation with the heartbeat server: every heartbeat.interval it asks for what this
// host must watch and publishes the processes and ports for the process watcher and the port
// checks.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "base/tasks.h"
#include "funcs/watch_lists.h"
#include "tolvik3.pb.h"

namespace agent::cron {

// How the task asks the heartbeat server (the grpc call in the agent; tests answer themselves).
using MineItems =
    std::function<base::Result<::tolvik3::MonitorItemsResponse>(const std::string& ip)>;

// The lists an answer carries, as the watcher and the port checks take them.
void StoreWatchLists(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch);

// Starts syncMinePlugins in tasks: heartbeat.interval is read once (below 1: 60 s); one period
// after the start and then every period it asks with the configured ip and replaces both lists
// with the answer's, whatever they hold. A failed call (logged by the caller) changes nothing.
// watch must outlive the task.
void SyncMinePlugins(funcs::WatchLists& watch, base::TaskGroup& tasks, MineItems mine,
                     base::Clock& clock = base::SystemClock());

}  // namespace agent::cron
