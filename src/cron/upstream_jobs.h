// The periodic jobs towards the heartbeat server: the alive signal, the kernel-log rule refresh
// and the one-time version report. Each takes the call it makes, so that the agent passes the
// grpc calls and a test answers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "base/tasks.h"
#include "sys/klog_conf.h"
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
  // One round: a count that has reached kAliveCountReset goes back to 0 (INFO line); one
  // period's pause; the count goes up by one and is sent with the configured ip. The reply's
  // count and time and the period in nanoseconds are logged at INFO, a failure at ERROR; either
  // way the next round follows. False when stop came during the pause.
  bool Round(base::Clock& clock, std::stop_token stop);
  int64_t count() const { return count_; }

 private:
  AliveCall call_;
  const base::Clock::Duration period_;
  int64_t count_;
};

// UpdateHeartbeatAlive: starts the alive signal in tasks, its period heartbeat.alive_interval
// seconds (read once; 60 when below 1).
void UpdateHeartbeatAlive(base::TaskGroup& tasks, AliveCall call,
                          base::Clock& clock = base::SystemClock());

// UpdateKlogConf: starts the rule refresher in tasks. It clears cache's inited flag, asks at
// once and then every 300 seconds (a late tick is not made up) for the rules of the configured
// ip, and stores a non-empty answer in cache, setting the inited flag for good. A failed call or
// an empty answer is logged at ERROR and keeps the rules in force. cache must outlive the task.
void UpdateKlogConf(sys::KlogConfCache& cache, base::TaskGroup& tasks, KlogCall call,
                    base::Clock& clock = base::SystemClock());

// ReportVersion: starts the version report in tasks: every second (the first one second after
// the start) it reports the agent's version with the configured ip, until the first report is
// accepted; then the task ends.
void ReportVersion(base::TaskGroup& tasks, VersionCall call,
                   base::Clock& clock = base::SystemClock());

}  // namespace agent::cron
