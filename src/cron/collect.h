// Runs the collection groups: one task per group that calls its collectors on every tick, stamps
// the samples with host, time and period and hands them to a sink; plus the production and
// latency counters of the statistics page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "cron/mappers.h"
#include "cron/sink.h"
#include "define/clock.h"
#include "define/rand.h"
#include "define/tasks.h"

namespace agent::cron {

// Process-wide counters; atomic, never reset.
inline std::atomic<int64_t> BuiltInProcesNum{0};       // samples produced by all groups
inline std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms of the last finished pass
inline std::atomic<int64_t> BuiltInMaxLatency{0};      // largest pass in ms
inline std::atomic<int64_t> LastUploadTime{0};         // Unix s when a pass last finished queueing

// What the group tasks wait on and draw their start offsets from; tests inject both.
struct CronEnv {
  define::Clock* clock = &define::SystemClock();
  std::function<int64_t(int64_t)> rand = define::RandInt;
};

// One pass of a group: calls the collectors, counts, stamps and puts every sample into sink.
// Returns the number of samples handed over.
size_t RunPass(const FuncsAndInterval& group, Sink& sink, const CronEnv& env,
               std::stop_token stop = {});
// The body of one group task: a random offset below the interval, then a pass per tick; ticks
// missed while a pass (or a full sink) held the task are dropped. Returns when stop is requested.
void collect(const FuncsAndInterval& group, Sink& sink, const CronEnv& env, std::stop_token stop);
// Waits one second, then starts a task per group of mappers that has collectors, unless
// transfer.enabled is false. Returns the number of tasks started.
size_t Collect(const std::vector<FuncsAndInterval>& mappers, Sink& sink, define::TaskGroup& tasks,
               const CronEnv& env = {});
// Stores a pass's duration (start in ns since the epoch of env's clock) in the latency counters.
void updateBuildInLatency(int64_t startNs, const CronEnv& env);

}  // namespace agent::cron
