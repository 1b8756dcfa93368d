// File operations for the cgroup code.
#include "cgroup/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace agent::cgroup {
namespace {

// Wraps POSIX file calls and turns their failures into a Status that holds the operation, the path
// and the errno text. Both write functions go through one open-write-close helper and differ only
// in the flag they add, O_TRUNC or O_APPEND. The message wording is also data: IsBusy recognises a
// refused write by its "write " start and its errno ending, so the text built here and the test
// there must change together.
base::Status sysError(const char* op, const std::string& path) {
  return base::Status::Error(std::string(op) + " " + path + ": " + base::ErrnoText(errno));
}

base::Status writeWith(const std::string& path, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return sysError("open", path);
  // Control files take one value per write call; a short write is reported, not continued.
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) {
    // The message is built before close, which could overwrite errno.
    const base::Status err = sysError("write", path);
    ::close(fd);
    return err;
  }
  if (static_cast<size_t>(n) != text.size()) {
    ::close(fd);
    return base::Status::Error("write " + path + ": short write");
  }
  if (::close(fd) != 0) return sysError("close", path);
  return base::Status::Ok();
}

}  // namespace

base::Status makeDirs(const std::string& dir) {
  // Walk down the path, creating each missing component; an existing one must be a directory.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    // For "/a/b" the search starts at index 1, so the parts are "/a" and then "/a/b"; at npos
    // substr yields the whole path.
    const std::string part = dir.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0) {
      if (errno != EEXIST) return sysError("mkdir", part);
      struct stat st;
      if (::stat(part.c_str(), &st) != 0) return sysError("mkdir", part);
      if (!S_ISDIR(st.st_mode)) {
        // stat succeeded and left no reason in errno, so one is set for sysError to report.
        errno = ENOTDIR;
        return sysError("mkdir", part);
      }
    }
    if (at == std::string::npos) return base::Status::Ok();
  }
}

base::Status writeFile(const std::string& path, const std::string& text) {
  return writeWith(path, text, O_TRUNC);
}

base::Status appendFile(const std::string& path, const std::string& text) {
  return writeWith(path, text, O_APPEND);
}

bool IsBusy(const base::Status& s) {
  static const std::string kBusy = ": " + base::ErrnoText(EBUSY);
  return !s.ok() && s.message().starts_with("write ") && s.message().ends_with(kBusy);
}

base::Status removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return sysError("remove", path);
  return base::Status::Ok();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace agent::cgroup
