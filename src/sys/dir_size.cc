// Directory walk with openat and fstatat, no link followed.
#include "sys/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/errno_text.h"

namespace agent::sys {
namespace {

class Walk {
 public:
  Walk(size_t maxEntries, int maxDepth) : maxEntries_(maxEntries), maxDepth_(maxDepth) {}

  // Counts st; false when the entry limit is reached (it is not counted then).
  bool count(const struct stat& st) {
    if (size_.Entries >= maxEntries_) {
      size_.Complete = false;
      return false;
    }
    ++size_.Entries;
    if (st.st_nlink > 1 && !seen_.insert({st.st_dev, st.st_ino}).second) return true;
    size_.Bytes += static_cast<uint64_t>(st.st_size);
    return true;
  }

  // Walks the entries of the directory open on fd (taken over), depth levels below the start.
  // False when the entry limit stopped it.
  bool dir(int fd, int depth) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return true;
    }
    bool more = true;
    while (more) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      more = count(st);
      if (more && S_ISDIR(st.st_mode)) more = enter(::dirfd(d), e->d_name, depth + 1);
    }
    ::closedir(d);
    return more;
  }

  // Enters the subdirectory name of parent, depth levels below the start.
  bool enter(int parent, const char* name, int depth) {
    if (depth > maxDepth_) {
      size_.Complete = false;
      return true;
    }
    const int fd =
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;  // unreadable or gone: its own size alone
    return dir(fd, depth);
  }

  DirSize size() const { return size_; }

 private:
  const size_t maxEntries_;
  const int maxDepth_;
  DirSize size_;
  std::set<std::pair<dev_t, ino_t>> seen_;  // inodes with several links, counted already
};

}  // namespace

base::Result<DirSize> ApparentSize(const std::string& path, size_t maxEntries, int maxDepth) {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Status::Error("stat " + path + ": " + base::ErrnoText(errno));
  }
  Walk walk(maxEntries, maxDepth);
  if (walk.count(st) && S_ISDIR(st.st_mode)) (void)walk.enter(AT_FDCWD, path.c_str(), 0);
  return walk.size();
}

}  // namespace agent::sys
