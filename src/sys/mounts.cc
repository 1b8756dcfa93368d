// /proc/mounts reader.
#include "sys/mounts.h"

#include "file/file.h"
#include "sys/regexp_list.h"
#include "sys/text.h"

namespace agent::sys {

// Filters the mount table line by line through three white and three black lists, then folds lines
// of the same /dev device into one entry. ListMountPoint supplies the text from the file and
// passes a read failure on. UnescapeMountPoint is a separate step: the entries keep the written
// form of a mount point, and a caller that needs the real path decodes it.
std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists) {
  const RegexpList& whiteDevice =
      RegexpList::ForPass(lists.MountDevice.WhiteList, "collector.filesys.mountDevice.whitelist");
  const RegexpList& whitePoint =
      RegexpList::ForPass(lists.MountPoint.WhiteList, "collector.filesys.mountPoint.whitelist");
  const RegexpList& whiteType =
      RegexpList::ForPass(lists.FileSystem.WhiteList, "collector.filesys.fileSystem.whitelist");
  const RegexpList& blackDevice =
      RegexpList::ForPass(lists.MountDevice.BlackList, "collector.filesys.mountDevice.blacklist");
  const RegexpList& blackPoint =
      RegexpList::ForPass(lists.MountPoint.BlackList, "collector.filesys.mountPoint.blacklist");
  const RegexpList& blackType =
      RegexpList::ForPass(lists.FileSystem.BlackList, "collector.filesys.fileSystem.blacklist");
  std::vector<MountEntry> out;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    FieldsInto(line, f);
    if (f.size() < 4) return;
    const std::string_view device = f[0], point = f[1], type = f[2], options = f[3];
    // One white match is enough, so the line goes only when all three checks fail. The black
    // checks below have the opposite sense: there a false result means a match, and one is enough
    // to drop the line.
    if (!CheckRegexpList(device, whiteDevice, true) && !CheckRegexpList(point, whitePoint, true) &&
        !CheckRegexpList(type, whiteType, true)) {
      return;
    }
    if (!CheckRegexpList(device, blackDevice, false) ||
        !CheckRegexpList(point, blackPoint, false) || !CheckRegexpList(type, blackType, false)) {
      return;
    }
    const std::string ro = options.size() > 2 && options.starts_with("ro,") ? "1" : "0";
    // Other devices, such as tmpfs or proc, are names shared by unrelated mounts, so each of their
    // lines stays an entry of its own.
    if (device.starts_with("/dev")) {
      for (MountEntry& e : out) {
        if (e.Device != device) continue;
        // One entry per device: the shortest of its mount points (the first on equal length).
        if (point.size() < e.MountPoint.size()) e.MountPoint = point;
        // Leaves the lambda, not just the loop, so a known device is not added again.
        return;
      }
    }
    out.push_back({std::string(device), std::string(point), ro});
  });
  return out;
}

base::Result<std::vector<MountEntry>> ListMountPoint(const base::Root& root,
                                                     const config::FileSysConfig& lists) {
  auto text = file::ToString(root.Proc("mounts"));
  if (!text.ok()) return text.status();
  return ParseMounts(text.value(), lists);
}

std::string UnescapeMountPoint(std::string_view written) {
  std::string out;
  out.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    // A first digit of at most 3 keeps the value within a byte: \377 is 3*64 + 7*8 + 7 = 255. A
    // backslash without three such digits after it is copied as it stands.
    if (c == '\\' && i + 3 < written.size() && written[i + 1] >= '0' && written[i + 1] <= '3' &&
        written[i + 2] >= '0' && written[i + 2] <= '7' && written[i + 3] >= '0' &&
        written[i + 3] <= '7') {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a space. The result is not scanned again, so \134040
      // becomes the four characters \040.
      out += static_cast<char>((written[i + 1] - '0') * 64 + (written[i + 2] - '0') * 8 +
                               (written[i + 3] - '0'));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace agent::sys
