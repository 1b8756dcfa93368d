// Plugin run statistics.
#include "plugins/stats.h"

#include <mutex>

#include "log/log.h"

namespace agent::plugins {

void Stats::RecordLatency(const std::string& script, int64_t millis) {
  std::unique_lock current(latencyMu_);
  // Held together with the first lock, so two runs of one script cannot interleave their updates
  // of the two tables.
  std::unique_lock longest(maxLatencyMu_);
  latency_[script] = millis;
  // The first run sets the longest time; later ones only raise it: 40, 25, 60 leaves 40, 40, 60.
  auto [it, added] = maxLatency_.try_emplace(script, millis);
  if (!added && it->second < millis) it->second = millis;
  log::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%lld\n", script.c_str(),
             static_cast<long long>(millis));
}

void Stats::CountFailure(const std::string& script) {
  std::unique_lock lock(failedMu_);
  // A script not seen before starts at zero, so its first failure gives 1.
  ++failed_[script];
}

StatTable Stats::GetCurrentLatencyMap() const {
  // The copy is made before the lock is released.
  std::shared_lock lock(latencyMu_);
  return latency_;
}

StatTable Stats::GetMaxLatencyMap() const {
  std::shared_lock lock(maxLatencyMu_);
  return maxLatency_;
}

StatTable Stats::GetFailedNumMap() const {
  std::shared_lock lock(failedMu_);
  return failed_;
}

Stats& PluginStats() {
  static Stats* stats = new Stats();  // read by tasks until the process ends
  return *stats;
}

}  // namespace agent::plugins
