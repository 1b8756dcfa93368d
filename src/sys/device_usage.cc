// statfs figures of a mount.
#include "sys/device_usage.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "sys/text.h"

namespace agent::sys {

// Turns the kernel's file system counters into byte, inode and percentage figures.
// BuildDeviceUsage calls the statfs function it is given, returns its error if it fails, and
// otherwise hands the counters to ComputeDeviceUsage, which makes no system call. StatFs has the
// signature that parameter expects.
base::Result<FsStats> StatFs(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) {
    return base::Status::Error("statfs " + path + ": " + std::strerror(errno));
  }
  FsStats st;
  st.Blocks = s.f_blocks;
  st.Bfree = s.f_bfree;
  st.Bavail = s.f_bavail;
  st.Files = s.f_files;
  st.Ffree = s.f_ffree;
  st.Frsize = static_cast<uint64_t>(s.f_frsize);
  return st;
}

DeviceUsage ComputeDeviceUsage(const FsStats& st, const std::string& device,
                               const std::string& mountPoint, const std::string& readOnly) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mountPoint;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = (st.Blocks - st.Bfree) * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  const uint64_t used = st.Blocks - st.Bfree;
  // Must come before the next test, which an empty file system would also meet and so read as 0 %
  // used.
  if (st.Blocks == 0) {
    u.BlocksUsedPercent = 100;
  } else if (used + st.Bavail == 0) {
    u.BlocksUsedPercent = 0;  // nothing used and nothing available (all of it reserved)
  } else {
    // Blocks kept from users are left out of the divisor: with Blocks 100, Bfree 30 and Bavail 20,
    // used is 70 and the result 70 * 100 / 90, about 77.8.
    u.BlocksUsedPercent = static_cast<double>(used * 100) / static_cast<double>(used + st.Bavail);
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files - st.Ffree;
  u.InodesUsedPercent = st.Files == 0 ? 100
                                      : static_cast<double>(st.Files - st.Ffree) * 100 /
                                            static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  double ro = 0;
  // Text that does not parse leaves ReadOnly at 0.
  if (ParseDouble(readOnly, ro)) u.ReadOnly = ro;
  return u;
}

base::Result<DeviceUsage> BuildDeviceUsage(const StatFsFn& statfs, const std::string& path,
                                           const std::string& device, const std::string& mountPoint,
                                           const std::string& readOnly) {
  auto st = statfs(path);
  if (!st.ok()) return st.status();
  return ComputeDeviceUsage(st.value(), device, mountPoint, readOnly);
}

}  // namespace agent::sys
