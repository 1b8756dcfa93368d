// Per-plugin run statistics (latest and longest run time, failed runs), keyed by a plugin's
// whole script name and never shrinking, and the count of samples read from plugin output.
// Readers always get copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace agent::plugins {

using StatTable = std::map<std::string, int64_t>;

class Stats {
 public:
  // Records the latest run time of script (milliseconds) and raises its longest when exceeded.
  // Logs "[scheduler][updateLatency] run plugin:<script>, latency time:<ms>" at INFO.
  void RecordLatency(const std::string& script, int64_t millis);
  // Counts one failed run of script.
  void CountFailure(const std::string& script);
  // Adds n samples read from plugin output.
  void AddProcessed(int64_t n) { processed_.fetch_add(n, std::memory_order_relaxed); }

  StatTable GetCurrentLatencyMap() const;
  StatTable GetMaxLatencyMap() const;
  StatTable GetFailedNumMap() const;
  // PluginProcesNum: samples read from type-0 plugin output since start.
  int64_t ProcessedNum() const { return processed_.load(std::memory_order_relaxed); }

 private:
  // Taken together in this order when both are needed.
  mutable std::shared_mutex latencyMu_, maxLatencyMu_;
  mutable std::shared_mutex failedMu_;
  StatTable latency_, maxLatency_, failed_;
  std::atomic<int64_t> processed_{0};
};

// The process-wide statistics the agent's plugins update and its pages show.
Stats& PluginStats();

}  // namespace agent::plugins
