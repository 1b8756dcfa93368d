// Space and inode figures of one mounted file system, from statfs; the arithmetic is split out
// for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace agent::sys {

// What statfs answers, all in the kernel's units.
struct FsStats {
  uint64_t Blocks = 0, Bfree = 0, Bavail = 0, Files = 0, Ffree = 0, Frsize = 0;
};

struct DeviceUsage {
  std::string MountDevice, MountPoint;
  uint64_t BlocksAll = 0, BlocksUsed = 0, BlocksFree = 0;  // bytes; free: what users may take
  double BlocksUsedPercent = 0, BlocksFreePercent = 0;     // used against used + available
  uint64_t InodesAll = 0, InodesUsed = 0, InodesFree = 0;
  double InodesUsedPercent = 0, InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 when mounted read-only
};

// statfs of a path; the production one asks the kernel.
using StatFsFn = std::function<base::Result<FsStats>(const std::string& path)>;
base::Result<FsStats> StatFs(const std::string& path);

// The figures of one file system from its statfs answer. A file system of 0 blocks reads as 100 %
// used, one of 0 inodes as 100 % of inodes used.
DeviceUsage ComputeDeviceUsage(const FsStats& st, const std::string& device,
                               const std::string& mountPoint, const std::string& readOnly);
// statfs of path (the mount point as the file system sees it), then ComputeDeviceUsage.
base::Result<DeviceUsage> BuildDeviceUsage(const StatFsFn& statfs, const std::string& path,
                                           const std::string& device, const std::string& mountPoint,
                                           const std::string& readOnly);

}  // namespace agent::sys
