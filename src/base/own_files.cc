// Creating and opening the agent's own files and directories.
#include "base/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/errno_text.h"

namespace agent::base {
namespace {

// Sets the mode of the directory just created at path, without following a link put there.
void setDirMode(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

Status MakeOwnDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::Error("mkdir : " + ErrnoText(ENOENT));
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    if (end > pos) {  // skips the root and doubled separators
      // Each part is a prefix from the start of dir, so parents come first: "/var//log" tries
      // "/var", then "/var//log", skipping the empty pieces at 0 and 5.
      const std::string part = dir.substr(0, end);
      if (::mkdir(part.c_str(), mode) == 0) {
        setDirMode(part, mode);
      } else {
        // Saved at once, because the stat below may overwrite errno.
        const int e = errno;
        struct stat st {};
        if (e != EEXIST) return Status::Error("mkdir " + dir + ": " + ErrnoText(e));
        // EEXIST also comes back for a plain file or a dangling link, so stat decides whether the
        // walk can go on through it.
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return Status::Error("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
        }
      }
    }
    pos = end + 1;
  }
  return Status::Ok();
}

Status CheckNotSharedDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Status::Error("stat " + dir + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Status::Error(dir + ": " + ErrnoText(ENOTDIR));
  // Only the write bits count, so a sticky 1777 directory is refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::Error(dir + " is writable by group or others (mode " + mode + ")");
  }
  return Status::Ok();
}

int OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  // open applies the umask to a new file: 0640 under umask 077 arrives as 0600 and is set back
  // here. Devices and pipes keep their mode, and a failed fstat or fchmod still returns the
  // descriptor.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode) {
    (void)::fchmod(fd, mode);
  }
  return fd;
}

}  // namespace agent::base
