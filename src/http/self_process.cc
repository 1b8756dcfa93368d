// Readers of the agent's own process for the statistics page.
#include "http/self_process.h"

#include <cstdio>
#include <cstdlib>

#include "http/rfc3339.h"

namespace agent::http {

// Derives the process's figures from the process reader. Each getter reads afresh and hands a
// reader's failure back as its status, so one figure can fail without affecting the others. The
// CPU share and the start time both rest on the creation time worked out from the stat entry.
double RoundTwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

base::Result<int64_t> GetMemUsage(const sys::ProcReader& reader, int32_t pid) {
  auto st = reader.Stat(pid);
  if (!st.ok()) return st.status();
  // Integer division drops the remainder: 52428799 bytes, one short of 50 MiB, gives 49.
  return reader.RssBytes(st.value()) / 1048576;
}

base::Result<double> GetCPUPercent(const sys::ProcReader& reader, int32_t pid,
                                   const base::Clock& clock) {
  auto st = reader.Stat(pid);
  if (!st.ok()) return st.status();
  auto created = reader.CreateTimeMs(st.value());
  if (!created.ok()) return created.status();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  const double wall = static_cast<double>(nowMs - created.value()) / 1000.0;
  // A wall clock set back can place the start in the future; this avoids a negative share as well
  // as a division by zero.
  if (wall <= 0) return 0.0;
  // One CPU second over three seconds of wall time gives 33.33.
  return RoundTwoDecimals(100 * sys::ProcReader::CpuSeconds(st.value()) / wall);
}

base::Result<std::string> GetCreateTime(const sys::ProcReader& reader, int32_t pid) {
  auto st = reader.Stat(pid);
  if (!st.ok()) return st.status();
  auto created = reader.CreateTimeMs(st.value());
  if (!created.ok()) return created.status();
  return Rfc3339Local(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(created.value())));
}

base::Result<int64_t> GetThreadNum(const sys::ProcReader& reader, int32_t pid) {
  auto tasks = reader.Tasks(pid);
  if (!tasks.ok()) return tasks.status();
  return static_cast<int64_t>(tasks->size());
}

}  // namespace agent::http
