// Reads /proc/diskstats into per-device counters, taking only lines whose column count is the
// running kernel's format; the kernel-release rule and the parsing are split out for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

// One line of /proc/diskstats; counters as the kernel prints them.
struct DiskStats {
  int64_t Major = 0;  // not read
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0, ReadMerged = 0, ReadSectors = 0, MsecRead = 0;
  uint64_t WriteRequests = 0, WriteMerged = 0, WriteSectors = 0, MsecWrite = 0;
  uint64_t IosInProgress = 0, MsecTotal = 0, MsecWeightedTotal = 0;
  base::Clock::TimePoint TS;  // one time for every line of a reading: stamps, same-second rule
  // The same moment on the monotonic clock: elapsed times come from it, so a wall clock stepped
  // back or forward never shows in a rate.
  base::Clock::SteadyPoint Steady;
};

// Major and minor number of a kernel release ("3.10.0-1160.el7.x86_64" gives 3 and 10).
struct KernelVersion {
  int64_t Major = 0, Minor = 0;
  // True when count is the column count of /proc/diskstats lines on this kernel: 14 up to 4.17,
  // 18 from 4.18 to 5.4, 20 from 5.5 on. Logs an ERROR line when it is not.
  bool Compare(size_t count) const;
};

// Parses a release text; an error (logged) when it has no "." or a part is not a number.
base::Result<KernelVersion> GeneKernelVersion(std::string_view release);
// GeneKernelVersion of release, then Compare; false when the release does not parse.
bool CheckKernelRelease(std::string_view release, size_t count);

// The devices of a /proc/diskstats text for a kernel of release, stamped with ts: lines of at
// least four words whose column 3 (reads completed) is not "0" and whose column count the kernel
// accepts. A number that does not parse is an error for the whole text.
base::Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                                    base::Clock::TimePoint ts);
// Reads root's /proc/diskstats ("<path> not exists" when it is missing) and parses it with the
// clock's time.
base::Result<std::vector<DiskStats>> ListDiskStats(const base::Root& root, std::string_view release,
                                                   const base::Clock& clock);

}  // namespace agent::sys
