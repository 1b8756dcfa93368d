// The collection groups: which collectors run together and on which interval. The table is data
// (mappers.cc); switching a collector on is one entry in its group's row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "cron/collector_state.h"
#include "funcs/collector.h"

namespace agent::cron {

// A collector with the name its log lines use.
struct NamedCollector {
  std::string Name;
  funcs::CollectorFn Fn;
};

// One collection group: its collectors in calling order and its period in seconds.
struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;
  int64_t Interval = 60;
  // The collectors read only kernel counters (/proc and /sys files, which never wait on a disk
  // or the network) and the agent's memory: their passes may run on the loop itself.
  bool NeverWaits = false;
};

// Number of rows of the group table.
inline constexpr size_t kGroupCount = 15;

// Builds the fifteen groups from cfg's intervals (below 1 means 60), in table order, with
// collectors that work over state (which must outlive the groups). A group whose collectors are
// not built yet has an empty Fs.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg, CollectorState& state);

// The collector's name for log lines.
inline const std::string& GetFunctionName(const NamedCollector& c) { return c.Name; }

}  // namespace agent::cron
