// Limit arithmetic.
#include "cgroup/limits.h"

#include <algorithm>

namespace agent::cgroup {

int64_t CpuQuotaUs(double cpuPercent) {
  // Far past any real CPU count, and small enough that the product stays in range.
  constexpr double kMaxWhole = 1e15;
  if (!(cpuPercent >= 1)) return 1000;
  return static_cast<int64_t>(std::min(cpuPercent, kMaxWhole)) * 1000;
}

int64_t MemoryLimitBytes(int32_t memoryMiB, uint64_t totalKb) {
  if (totalKb > kBigHostKb) return kBigHostMemoryLimit;
  return static_cast<int64_t>(std::max<int32_t>(1, memoryMiB)) * 1048576;
}

}  // namespace agent::cgroup
