// The agent's own process as the statistics page shows it: resident memory, lifetime CPU
// share, start time and the number of threads, read through the process reader.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "sys/process.h"

namespace agent::http {

// Resident memory in MiB, truncated.
base::Result<int64_t> GetMemUsage(const sys::ProcReader& reader, int32_t pid);
// CPU time since start over wall time since start, in percent, rounded to two decimals; 0 when
// no wall time has passed.
base::Result<double> GetCPUPercent(const sys::ProcReader& reader, int32_t pid,
                                   const base::Clock& clock);
// The start time to the millisecond, as an RFC 3339 local time.
base::Result<std::string> GetCreateTime(const sys::ProcReader& reader, int32_t pid);
// The number of threads alive (entries of /proc/<pid>/task).
base::Result<int64_t> GetThreadNum(const sys::ProcReader& reader, int32_t pid);

// "%.2f" of v read back as a number.
double RoundTwoDecimals(double v);

}  // namespace agent::http
