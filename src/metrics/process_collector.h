// The standard process metrics of a Prometheus client (CPU seconds, descriptors, memory, start
// time), read from /proc/self under an injectable root; parsing is split out for tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "base/status.h"
#include "metrics/registry.h"

namespace agent::metrics {

// The fields of /proc/<pid>/stat the process metrics need, in the kernel's units.
struct ProcSelfStat {
  uint64_t utime = 0;      // clock ticks
  uint64_t stime = 0;      // clock ticks
  uint64_t starttime = 0;  // clock ticks after boot
  uint64_t vsize = 0;      // bytes
  int64_t rss = 0;         // pages
};
// Parses one stat line; the command name may hold blanks and parentheses.
[[nodiscard]] base::Result<ProcSelfStat> ParseProcSelfStat(std::string_view line);
// The soft "Max open files" limit of a /proc/<pid>/limits text (+Inf for "unlimited").
[[nodiscard]] base::Result<double> ParseMaxOpenFiles(std::string_view limits);
// The "btime" of a /proc/stat text: boot time in Unix seconds.
[[nodiscard]] base::Result<uint64_t> ParseBootTime(std::string_view stat);

// Exposes process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and process_start_time_seconds.
// A family whose source cannot be read is left out of that exposition. Thread-safe.
class ProcessCollector final : public FamilySource {
 public:
  // ticks_per_second and page_size of 0 mean the system's values.
  explicit ProcessCollector(base::Root root, long ticks_per_second = 0, long page_size = 0);
  std::vector<std::string> FamilyNames() const override;
  void Collect(std::vector<FamilyText>& out) const override;

 private:
  base::Root root_;
  double ticks_;
  double page_size_;
};

}  // namespace agent::metrics
