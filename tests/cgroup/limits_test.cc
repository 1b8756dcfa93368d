// The numbers written into the control files: CPU quota from the percent setting and the
// memory limit from the MiB setting and the host's memory.
#include "cgroup/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::cgroup {
namespace {

TEST(CpuQuotaUs, WholePercentTimesThousandAtLeastOne) {
  const struct {
    double percent;
    int64_t want;
  } cases[] = {
      {50, 50000},
      {250, 250000},
      {1, 1000},
      {1.9, 1000},  // the fraction is dropped, not rounded
      {0.5, 1000},
      {0, 1000},
      {-3, 1000},
      {std::nan(""), 1000},
      {1e300, 1000000000000000000},  // capped rather than overflowing
  };
  for (const auto& c : cases) EXPECT_EQ(CpuQuotaUs(c.percent), c.want) << c.percent;
}

TEST(MemoryLimitBytes, SettingInMiBExceptOnHostsAbove127GiB) {
  constexpr uint64_t kGiBkB = 1048576;
  const struct {
    int32_t memoryMiB;
    uint64_t totalKb;
    int64_t want;
  } cases[] = {
      {512, 64 * kGiBkB, 536870912},
      {512, 256 * kGiBkB, 1073741824},
      {4096, 256 * kGiBkB, 1073741824},  // the big-host value wins even over a larger setting
      {512, 133169152, 536870912},       // exactly 127 GiB is not above it
      {512, 133169153, 1073741824},
      {0, 2 * kGiBkB, 1048576},
      {-7, 2 * kGiBkB, 1048576},
      {512, 0, 536870912},  // total unknown: the setting
      {std::numeric_limits<int32_t>::max(), 0, int64_t{2147483647} * 1048576},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MemoryLimitBytes(c.memoryMiB, c.totalKb), c.want)
        << c.memoryMiB << " MiB on " << c.totalKb << " kB";
}

}  // namespace
}  // namespace agent::cgroup
