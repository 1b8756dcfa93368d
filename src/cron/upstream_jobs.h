// The periodic jobs towards the heartbeat server: the alive signal, the kernel-log rule refresh
// and the one-time version report. Each takes the call it makes, so that the agent passes the
// grpc calls and a test answers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/status.h"
#include "klog/rules.h"
#include "tolvik3.pb.h"

namespace agent::cron {

using AliveCall = std::function<base::Result<::tolvik3::HeartbeatAliveResponse>(
    int64_t count, const std::string& ip)>;
using KlogCall =
    std::function<base::Result<::tolvik3::KernelLogConfResponse>(const std::string& ip)>;
using VersionCall = std::function<base::Status(const std::string& ip, const std::string& version)>;

// The alive count goes back to 0 once it has reached this (360 days of 60-second signals).
inline constexpr int64_t kAliveCountReset = 518'400;

// The alive signal between two rounds: its count and period.
class AliveSignal {
 public:
  AliveSignal(AliveCall call, base::Clock::Duration period, int64_t count = 0)
      : call_(std::move(call)), period_(period), count_(count) {}
  // One signal: a count that has reached kAliveCountReset goes back to 0 (INFO line); the count
  // goes up by one and is sent with the configured ip. The reply's count and time and the period
  // in nanoseconds are logged at INFO, a failure at ERROR; either way the next round follows.
  void Round();
  int64_t count() const { return count_; }

 private:
  AliveCall call_;
  const base::Clock::Duration period_;
  int64_t count_;
};

// The jobs below call upstream: each runs on pool, never on the loop, at most one call at a
// time, and lives as long as the task returned.

// UpdateHeartbeatAlive: the alive signal, its period heartbeat.alive_interval seconds (read
// once; 60 when below 1): one round one period after the start, then one period after each
// round ended.
[[nodiscard]] std::unique_ptr<base::Periodic> UpdateHeartbeatAlive(base::Loop& loop,
                                                                   base::Executor& pool,
                                                                   AliveCall call);

// UpdateKlogConf: the rule refresher. It clears cache's inited flag, asks at once and then every
// 300 seconds (a late tick is not made up) for the rules of the configured ip, and stores a
// non-empty answer in cache, setting the inited flag for good. A failed call or an empty answer
// is logged at ERROR and keeps the rules in force. cache must outlive the task.
[[nodiscard]] std::unique_ptr<base::Periodic> UpdateKlogConf(klog::KlogConfCache& cache,
                                                             base::Loop& loop, base::Executor& pool,
                                                             KlogCall call);

// ReportVersion: the version report: every second (the first one second after the start) it
// reports the agent's version with the configured ip, until the first report is accepted; then
// the task stops.
[[nodiscard]] std::unique_ptr<base::Periodic> ReportVersion(base::Loop& loop, base::Executor& pool,
                                                            VersionCall call);

}  // namespace agent::cron
