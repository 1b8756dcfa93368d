// Top processes from two readings of /proc.
#include "sys/top.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "sys/meminfo.h"

namespace agent::sys {
namespace {

// Ranks processes by the CPU ticks they used between two readings of /proc and turns the leaders
// into report rows. Top drives a pass: it takes a reading, compares it with the caller's previous
// one, then goes back to /proc for the details of the ranked few only. The caller's reading
// carries over from pass to pass, and the new one replaces it once the ranking and the elapsed
// time have been worked out from the old.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<CpuUse> Busiest(const TopReading& before, const TopReading& now, size_t n) {
  std::vector<CpuUse> all;
  all.reserve(now.Processes.size());
  for (const auto& [pid, t] : now.Processes) {
    uint64_t used = t.Ticks;
    if (auto it = before.Processes.find(pid);
        it != before.Processes.end() && it->second.StartTime == t.StartTime) {
      // The subtraction is unsigned, so a count that went down would wrap to a huge value and top
      // the list; it counts as 0 instead.
      used = t.Ticks >= it->second.Ticks ? t.Ticks - it->second.Ticks : 0;
    }
    all.push_back({pid, used});
  }
  const auto busier = [](const CpuUse& a, const CpuUse& b) {
    return a.Ticks != b.Ticks ? a.Ticks > b.Ticks : a.Pid < b.Pid;
  };
  n = std::min(n, all.size());
  // Only the first n places get sorted; the rest stay in unspecified order and the resize drops
  // them. The clamp above keeps the middle iterator within the vector.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), busier);
  all.resize(n);
  return all;
}

double RoundTenth(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return std::strtod(text, nullptr);
}

std::string TopName(std::string_view comm) {
  const auto first = std::find_if(comm.begin(), comm.end(), blank);
  // Cutting at a leading blank would leave an empty name.
  if (first == comm.begin()) return std::string(comm);
  return std::string(comm.begin(), first);
}

base::Result<TopReading> ReadCpuTimes(const ProcReader& reader, const base::Clock& clock) {
  TopReading r;
  auto pids = reader.Pids();
  if (!pids.ok()) return pids.status();
  r.At = clock.Steady();
  r.Taken = true;
  r.Processes.reserve(pids->size());
  for (int32_t pid : pids.value()) {
    auto st = reader.Stat(pid);
    if (st.ok()) r.Processes[pid] = {st->StartTime, st->Utime + st->Stime};
  }
  return r;
}

base::Result<TopUsage> ReadTopUsage(const ProcReader& reader, const CpuUse& use, double seconds,
                                    double memTotalBytes, UserNames& users) {
  auto st = reader.Stat(use.Pid);
  if (!st.ok()) return st.status();
  auto uid = reader.EffectiveUid(use.Pid);
  if (!uid.ok()) return uid.status();
  auto fds = reader.NumFds(use.Pid);
  if (!fds.ok()) return fds.status();
  TopUsage u;
  u.Pid = static_cast<uint32_t>(use.Pid);
  u.Process = TopName(st->Name);
  u.User = users.Get(uid.value());
  if (seconds > 0) {
    // Ticks divided by ticks per second give CPU seconds: 50 ticks at 100 per second over 0.5 s
    // come to 100.0, one CPU fully used. Several busy threads can exceed that.
    u.Cpu = RoundTenth(static_cast<double>(use.Ticks) * 100 / static_cast<double>(ClockTicks()) /
                       seconds);
  }
  if (memTotalBytes > 0) {
    u.Mem = RoundTenth(static_cast<double>(reader.RssBytes(st.value())) * 100 / memTotalBytes);
  }
  u.File = static_cast<double>(fds.value() + 2);  // "." and ".." as a directory listing counts
  return u;
}

base::Result<std::vector<TopUsage>> Top(TopReading& last, const ProcReader& reader,
                                        base::Clock& clock) {
  auto mem = MemInfo(reader.root());
  if (!mem.ok()) return mem.status();
  if (mem->MemTotal == 0) return base::Status::Error("meminfo: no MemTotal");
  // Against an empty reading the ranking would count lifetime ticks instead of recent use, so the
  // first pass makes its own baseline.
  if (!last.Taken) {
    auto first = ReadCpuTimes(reader, clock);
    if (!first.ok()) return first.status();
    last = std::move(first).value();
    (void)clock.SleepFor(kTopFirstGap);
  }
  auto now = ReadCpuTimes(reader, clock);
  if (!now.ok()) return now.status();
  const double seconds = std::chrono::duration<double>(now->At - last.At).count();
  const double memTotalBytes = static_cast<double>(mem->MemTotal) * 1024;
  std::vector<TopUsage> out;
  UserNames users;
  for (const CpuUse& use : Busiest(last, now.value(), kTopRows)) {
    auto row = ReadTopUsage(reader, use, seconds, memTotalBytes, users);
    if (row.ok()) {
      out.push_back(std::move(row).value());
    } else {
      log::ERRORF("[sys][Top] read pid %d failed, error:%s", use.Pid, row.error().c_str());
    }
  }
  last = std::move(now).value();
  return out;
}

}  // namespace agent::sys
