// Reads /proc/stat into per-CPU tick counters and the scheduler totals; parsing is split out
// for tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

// Counters of one "cpu..." line, in clock ticks as the kernel prints them.
struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, Steal = 0,
           Guest = 0;
  uint64_t Total = 0;  // sum of every number on the line that parsed, guest nice and later included
  bool operator==(const CpuUsage&) const = default;
};

// One snapshot of /proc/stat.
struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu" (all CPUs) and cpu0, cpu1, ...
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
  bool operator==(const ProcStat&) const = default;
};

// Parses the text of /proc/stat. Lines of any length; unparsable CPU columns are skipped with a
// WARN line; unknown lines are ignored.
ProcStat ParseProcStat(std::string_view content);
// Reads root's /proc/stat in one call and parses it; a text without the all-CPU line, or with
// no counter on it, is refused (one ERROR line), as is an unreadable file.
base::Result<ProcStat> ReadProcStat(const base::Root& root);

// Text forms: "{User:1, Nice:2, ...}" and "{Cpus:map[...], Ctxt:..., ...}".
std::string String(const CpuUsage& c);
std::string String(const ProcStat& s);

}  // namespace agent::sys
