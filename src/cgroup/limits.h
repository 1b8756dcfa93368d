// The numbers written into the cgroup control files, worked out from the limit settings.
#pragma once

#include <cstdint>

namespace agent::cgroup {

// CPU bandwidth period in microseconds, the same in both hierarchies.
inline constexpr int64_t kCpuPeriodUs = 100000;
// Hosts with more memory than this (kB, 127 GiB) get kBigHostMemoryLimit whatever the setting.
inline constexpr uint64_t kBigHostKb = 133169152;
inline constexpr int64_t kBigHostMemoryLimit = 1073741824;  // 1 GiB

// CPU quota in microseconds per period for cpuPercent (percent of one CPU): the whole part of
// the percent, at least 1 (NaN counts as below 1), times 1000. 50 gives 50000.
int64_t CpuQuotaUs(double cpuPercent);

// Memory limit in bytes: memoryMiB (at least 1) MiB, except on hosts with more than kBigHostKb
// of memory, which get kBigHostMemoryLimit. totalKb 0 means "unknown": the setting is used.
int64_t MemoryLimitBytes(int32_t memoryMiB, uint64_t totalKb);

}  // namespace agent::cgroup
