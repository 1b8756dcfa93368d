// Runs the collection groups: one periodic task per group, on the loop, whose passes call the
// collectors on the pool, stamp the samples with host, time and period and hand them to a sink;
// plus the production and latency counters of the statistics page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/rand.h"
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

// One pass of a group: calls the collectors, counts, and stamps every sample (nothing is handed
// over yet).
std::vector<define::MetricValue> CollectPass(const FuncsAndInterval& group, const CronEnv& env);
// One pass handed to sink with PutAll. Returns the number of samples handed over.
size_t RunPass(const FuncsAndInterval& group, Sink& sink, const CronEnv& env,
               std::stop_token stop = {});
// The group tasks, none when transfer.enabled is false: one per group of mappers that has
// collectors, set on loop with its passes on pool (on the loop itself for a group that never
// waits). A group's grid starts one second plus a random
// offset below its interval from now, and its first pass comes one interval later; a pass that
// outlasts the interval is followed by one at once (at most one tick pending), then the grid
// resumes. A pass counts as under way until sink has taken its last sample. The tasks stop when
// the returned objects go.
std::vector<std::unique_ptr<base::Periodic>> Collect(const std::vector<FuncsAndInterval>& mappers,
                                                     Sink& sink, base::Loop& loop,
                                                     base::Executor& pool, const CronEnv& env = {});
// Stores a pass's duration (from its monotonic start) in the latency counters.
void updateBuildInLatency(base::Clock::SteadyPoint start, const CronEnv& env);

}  // namespace agent::cron
