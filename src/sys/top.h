// The busiest processes as "top" lists them, read from /proc: CPU from two readings of every
// process's CPU time, memory share, effective user, name and open descriptors, for the
// top-process collector. The ranking and rounding are split out for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "sys/process.h"
#include "sys/user_name.h"

namespace agent::sys {

// One listed process.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the command name (comm) up to its first white space
  std::string User;     // effective user's name, or the uid when it has none
  double Cpu = 0;       // %CPU: percent of one CPU over the time between readings, one decimal
  double Mem = 0;       // %MEM: resident bytes / MemTotal x 100, one decimal
  double File = 0;      // entries of /proc/<pid>/fd, "." and ".." included
  bool operator==(const TopUsage&) const = default;
};

// The rows a pass reports at the most.
inline constexpr size_t kTopRows = 5;
// The pause between the two readings of the first pass, which has no earlier reading.
inline constexpr std::chrono::milliseconds kTopFirstGap{200};

// One process's CPU time at a reading. The start time tells a reused pid from the process that
// had it before.
struct CpuTime {
  uint64_t StartTime = 0;  // clock ticks after boot
  uint64_t Ticks = 0;      // utime + stime
  bool operator==(const CpuTime&) const = default;
};

// Every process's CPU time at one moment: what a pass keeps for the next. Holds one entry per
// process /proc listed at that moment, so processes that ended leave it with the next reading.
struct TopReading {
  std::unordered_map<int32_t, CpuTime> Processes;
  base::Clock::SteadyPoint At{};
  bool Taken = false;
};

// A process of the ranking: pid and CPU ticks used between the two readings.
struct CpuUse {
  int32_t Pid = 0;
  uint64_t Ticks = 0;
  bool operator==(const CpuUse&) const = default;
};

// The at most n processes of now that used the most CPU time since before: ticks descending,
// ties by pid ascending. A process that before does not hold (or holds with another start time)
// started in between and counts all its ticks.
std::vector<CpuUse> Busiest(const TopReading& before, const TopReading& now, size_t n);

// v rounded to one decimal the way printf's "%.1f" rounds it.
double RoundTenth(double v);

// The name of a process as reported: its comm up to the first white space (the whole comm when
// it starts with white space).
std::string TopName(std::string_view comm);

// Reads every process's CPU time, stamped with clock's monotonic time. Processes that end
// meanwhile are left out; an error only when /proc cannot be listed.
[[nodiscard]] base::Result<TopReading> ReadCpuTimes(const ProcReader& reader,
                                                    const base::Clock& clock);

// The row of one process that used ticks over seconds: its stat, effective uid and descriptors
// read now, the user's name through users, %MEM against memTotalBytes. An error when one of them
// cannot be read (the process ended).
[[nodiscard]] base::Result<TopUsage> ReadTopUsage(const ProcReader& reader, const CpuUse& use,
                                                  double seconds, double memTotalBytes,
                                                  UserNames& users);

// The kTopRows busiest processes since last (the previous pass's reading; the first pass reads
// twice, kTopFirstGap apart on clock), then replaces last with this pass's reading. A ranked
// process whose stat, status or descriptors cannot be read (it ended) is dropped with an ERROR
// line "[sys][Top] read pid <pid> failed, error:<error>" and still uses its row, so fewer rows
// can come back. Fails when /proc cannot be listed or MemTotal cannot be read (last unchanged).
// Not thread-safe: one task owns last.
[[nodiscard]] base::Result<std::vector<TopUsage>> Top(TopReading& last, const ProcReader& reader,
                                                      base::Clock& clock);

}  // namespace agent::sys
