// Reads processes from /proc under the injectable root: the pids, and per pid the argument
// vector, name, state letter, parent pid, start time, resident memory, CPU time, open
// descriptors, thread count and effective uid; parsing is split out for tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

// The fields of /proc/<pid>/stat that the collectors use, in the kernel's units.
struct PidStat {
  std::string Name;  // the command name between the parentheses
  char State = '?';  // R, S, D, Z, T, I, X, ...
  int64_t Ppid = 0;
  uint64_t Utime = 0, Stime = 0;  // clock ticks
  uint64_t StartTime = 0;         // clock ticks after boot
  int64_t NumThreads = 0;
  int64_t RssPages = 0;
};

// The system's clock ticks per second and page size (sysconf), read once.
int64_t ClockTicks();
int64_t PageSize();

// Parses one /proc/<pid>/stat line (the command name may hold blanks and parentheses). A start
// time or resident size whose milliseconds or bytes do not fit 64 bits is an error.
base::Result<PidStat> ParsePidStat(std::string_view line);
// Splits a /proc/<pid>/cmdline text at its NUL bytes (a trailing NUL ends the last argument).
std::vector<std::string> ParseCmdline(std::string_view text);
// The effective uid: the second number of the "Uid:" line of a /proc/<pid>/status text.
base::Result<uint32_t> ParseStatusUid(std::string_view status);

// A reader of one root's processes. Errors for a pid that has gone contain "no such file or
// directory". Thread-safe (no state beyond the root and the boot time read once).
class ProcReader {
 public:
  explicit ProcReader(base::Root root = base::Root());
  ProcReader(const ProcReader& o) : root_(o.root_) {}

  // The pids of the directories of /proc, ascending.
  base::Result<std::vector<int32_t>> Pids() const;
  // The argument vector; empty for kernel threads.
  base::Result<std::vector<std::string>> Cmdline(int32_t pid) const;
  // The raw /proc/<pid>/cmdline text, at most maxBytes of it (the rest is not read).
  base::Result<std::string> CmdlineText(int32_t pid, size_t maxBytes) const;
  base::Result<PidStat> Stat(int32_t pid) const;
  // The number of open file descriptors (entries of /proc/<pid>/fd).
  base::Result<int64_t> NumFds(int32_t pid) const;
  // The effective uid, from /proc/<pid>/status.
  base::Result<uint32_t> EffectiveUid(int32_t pid) const;
  // Task (thread) ids of the pid: the numeric entries of /proc/<pid>/task.
  base::Result<std::vector<std::string>> Tasks(int32_t pid) const;
  // The start time in milliseconds since the Unix epoch (boot time plus the start ticks); an
  // error when that does not fit 64 bits.
  base::Result<int64_t> CreateTimeMs(const PidStat& st) const;
  // Resident memory in bytes, and as a percentage of the host's MemTotal.
  int64_t RssBytes(const PidStat& st) const { return st.RssPages * PageSize(); }
  base::Result<double> MemoryPercent(const PidStat& st) const;
  // CPU time used (user + system) in seconds.
  static double CpuSeconds(const PidStat& st) {
    return static_cast<double>(st.Utime + st.Stime) / static_cast<double>(ClockTicks());
  }
  // A kernel thread: a child of the kernel thread daemon (pid 2), or the daemon itself when it
  // has no command line. Kernel threads have an empty argument vector.
  static bool IsKernelThread(const PidStat& st) { return st.Ppid == 2; }

  const base::Root& root() const { return root_; }

 private:
  std::string path(int32_t pid, const char* rel) const;
  base::Root root_;
  mutable std::atomic<int64_t> bootTime_{-1};  // btime of /proc/stat, read once
};

}  // namespace agent::sys
