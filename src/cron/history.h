// The history refreshers that keep the rate-based collectors' previous readings current.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/tasks.h"
#include "cron/collector_state.h"

namespace agent::cron {

// Starts the refreshers of state, periodic tasks on loop that refresh on pool at once and then
// one pause after each refresh ends: the interfaces of collector.ifaceprefix every interval.net
// seconds (a value below 1 is replaced by 60 in the configuration); the CPU of the agent and its
// updater every interval.agent seconds (below 1: 10, written back); the CPU of the watched
// processes every half transfer.interval (below 1: 60, written back); and the CPU history and
// then the disk statistics every second. It also starts, in tasks, the kernel-log watcher over
// state.kernelLog with log.logdir, and the writer of its position file (every second when the
// position moved, and when stopped). state must outlive the tasks; the refreshers stop when the
// returned objects go.
std::vector<std::unique_ptr<base::Periodic>> InitDataHistory(CollectorState& state,
                                                             base::Loop& loop, base::Executor& pool,
                                                             base::TaskGroup& tasks);

}  // namespace agent::cron
