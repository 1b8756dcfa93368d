// Runs the collection groups: one task per group that calls its collectors on every tick, stamps
// the samples with host, time and period and hands them to a sink; plus the production and
// latency counters of the statistics page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/rand.h"
#include "base/tasks.h"
#include "cron/mappers.h"
#include "cron/sink.h"

namespace agent::cron {

// What the scheduler counts; atomic, never reset.
struct CollectCounters {
  std::atomic<int64_t> BuiltInProcessNum{0};      // samples produced by all groups
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms of the last finished pass
  std::atomic<int64_t> BuiltInMaxLatency{0};      // largest pass in ms
  std::atomic<int64_t> LastUploadTime{0};         // Unix s when a pass last finished queueing
};
// The agent's counters, read by the statistics page.
CollectCounters& Counters();

// What the group tasks wait on, draw their start offsets from and count in; tests inject all.
struct CronEnv {
  base::Clock* clock = &base::SystemClock();
  std::function<int64_t(int64_t)> rand = base::RandInt;
  CollectCounters* counters = &Counters();
};

// One pass of a group: calls the collectors, counts, stamps and puts every sample into sink.
// Returns the number of samples handed over.
size_t RunPass(const FuncsAndInterval& group, Sink& sink, const CronEnv& env,
               std::stop_token stop = {});
// The body of one group task: a random offset below the interval, then a pass per tick of a
// monotonic ticker (at most one tick pending: a pass that outlasted the interval is followed by
// one at once, then the grid resumes). Returns when stop is requested.
void collect(const FuncsAndInterval& group, Sink& sink, const CronEnv& env, std::stop_token stop);
// Waits one second, then starts a task per group of mappers that has collectors, unless
// transfer.enabled is false. Returns the number of tasks started.
size_t Collect(const std::vector<FuncsAndInterval>& mappers, Sink& sink, base::TaskGroup& tasks,
               const CronEnv& env = {});
// Stores a pass's duration (from its monotonic start) in the latency counters.
void updateBuildInLatency(base::Clock::SteadyPoint start, const CronEnv& env);

}  // namespace agent::cron
