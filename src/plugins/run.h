// One run of a plugin: its scripts checked (and fetched), the first one executed from the very
// file that was checked, with a time-out in a process group of its own and followed by the
// reaper's thread (no thread waits for it), its output turned into samples by report type and
// sent to the transfer service on an executor, and the run's statistics updated.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "define/metric_value.h"
#include "plugins/report.h"
#include "plugins/stats.h"
#include "tolvik3.pb.h"

namespace agent::plugins {

// The most one output stream of a run may hold; a plugin that prints more is killed.
inline constexpr size_t kMaxPluginOutput = size_t{16} << 20;

// What a run uses besides the configuration (plugin.dir, ip, transfer.gray). The defaults are
// the agent's: the transfer calls, the process-wide statistics, the system clock.
struct RunEnv {
  RunEnv();

  base::Clock* clock;
  Stats* stats;
  // The transfer calls; their results are not examined.
  std::function<void(const std::vector<define::MetricValue>&)> update;      // Update, attempt 0
  std::function<void(const std::vector<define::MetricValue>&)> updateGray;  // UpdateGray
  std::function<void(const std::vector<StringValue>&)> stringUpdate;        // StringUpdate
  // The length of one second of ScriptTimeout (tests shorten it).
  std::chrono::milliseconds timeoutSecond{1000};
  std::chrono::milliseconds downloadTimeout{5000};
  size_t maxOutput = kMaxPluginOutput;
  // Called with the first script's path once every script was checked, before it starts (tests
  // put another file under the name here). Empty: nothing.
  std::function<void(const std::string& script)> checked;
};

// The environment of the agent's own runs.
RunEnv& DefaultRunEnv();

// One run of item (see the file comment): the checks and downloads in the caller's thread, the
// script started and handed to the reaper, which reads its output and awaits its end or its
// time-out; the report is submitted to pool, and done is called once the run is over (in
// whatever thread ends it). A plugin directory that its group or others may write to is refused:
// the run counts a failure and neither downloads nor runs anything (the synchronisation logs the
// ERROR line). Never throws; every outcome is logged and counted. env must outlive the run.
void PluginRunAsync(const ::tolvik3::MonitorItem& item, const RunEnv& env, base::Executor& pool,
                    std::function<void()> done);

// PluginRunAsync with the report in the reaper's thread, returning once the run is over.
void PluginRun(const ::tolvik3::MonitorItem& item, const RunEnv& env = DefaultRunEnv());

// Sends item's health sample with value 0 and the current time alone through env.update.
void sendTimeoutPoint(const ::tolvik3::MonitorItem& item, const RunEnv& env);

}  // namespace agent::plugins
