// The history refreshers that keep the rate-based collectors' previous readings current.
#pragma once

#include "base/clock.h"
#include "base/tasks.h"
#include "cron/collector_state.h"

namespace agent::cron {

// Starts the refreshers of state in tasks, each refreshing at once and then after every pause:
// the interfaces of collector.ifaceprefix every interval.net seconds (a value below 1 is
// replaced by 60 in the configuration); the CPU of the agent and its updater every
// interval.agent seconds (below 1: 10, written back); the CPU of the watched processes every
// half transfer.interval (below 1: 60, written back); and the CPU history and then the disk
// statistics every second. It also starts the kernel-log watcher over state.kernelLog with
// log.logdir, and the writer of its position file (every second when the position moved, and
// when stopped). state must outlive the tasks.
void InitDataHistory(CollectorState& state, base::TaskGroup& tasks,
                     base::Clock& clock = base::SystemClock());

}  // namespace agent::cron
