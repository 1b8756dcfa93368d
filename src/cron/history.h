// The history refreshers that keep the rate-based collectors' previous readings current.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "cron/collector_state.h"
#include "klog/watcher.h"

namespace agent::cron {

// The refreshers and the kernel-log watcher, running while this lives.
struct Histories {
  std::vector<std::unique_ptr<base::Periodic>> refreshers;
  std::unique_ptr<klog::LoopWatcher> kernelLog;
};

// Starts the refreshers of state, periodic tasks on loop that refresh on pool at once and then
// one pause after each refresh ends: the interfaces of collector.ifaceprefix every interval.net
// seconds (a value below 1 is replaced by 60 in the configuration); the CPU of the agent and its
// updater every interval.agent seconds (below 1: 10, written back); the CPU of the watched
// processes every half transfer.interval (below 1: 60, written back); and the CPU history and
// then the disk statistics every second. It also starts, on loop, the kernel-log watcher over
// state.kernelLog with log.logdir, which writes its position on pool (a second after it moved,
// and when stopped). state must outlive the returned objects; all stop when they go.
Histories InitDataHistory(CollectorState& state, base::Loop& loop, base::Executor& pool);

}  // namespace agent::cron
