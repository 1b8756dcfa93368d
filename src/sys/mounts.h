// Lists the mounts of /proc/mounts that pass the file-system white and black lists, one entry
// per device under /dev (its shortest mount point); parsing is split out for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "base/status.h"
#include "config/config.h"

namespace agent::sys {

struct MountEntry {
  std::string Device;      // first column
  std::string MountPoint;  // second column, as written there (escapes such as \040 included)
  std::string ReadOnly;    // "1" when the options begin with "ro,", else "0"
  bool operator==(const MountEntry&) const = default;
};

// The kept mounts of a /proc/mounts text, in the order of their first line. A line passes the
// white stage when its device, mount point or type matches the mountDevice, mountPoint or
// fileSystem white list, and is then dropped when any of them matches its black list.
std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists);
// Reads root's /proc/mounts and applies ParseMounts.
base::Result<std::vector<MountEntry>> ListMountPoint(const base::Root& root,
                                                     const config::FileSysConfig& lists);
// A mount point with the kernel's octal escapes (\040 for a space, \011, \012, \134) decoded.
std::string UnescapeMountPoint(std::string_view written);

}  // namespace agent::sys
