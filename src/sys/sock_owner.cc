// Socket owner lookup with its fallback, and the descriptor links of this process.
#include "sys/sock_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "sys/sock_diag.h"

namespace agent::sys {

base::Result<std::optional<TcpSocket>> FindTcpSocket(const base::Root& root, const TcpTuple& t,
                                                     std::string* netlinkError) {
  if (netlinkError) netlinkError->clear();
  auto diag = DiagFindTcp(t);
  if (diag.ok() && diag->has_value()) return diag;
  if (!diag.ok() && netlinkError) *netlinkError = diag.error();
  auto proc = ProcFindTcp(root, t);
  if (proc.ok() || !diag.ok()) return proc;
  return diag;  // netlink's "none" stands when the tables cannot be read
}

base::Result<bool> HoldsSocket(const base::Root& root, uint64_t inode, size_t maxLinks) {
  const std::string dir = root.Proc("self/fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Result<bool>::Error("open " + dir + ": " + base::ErrnoText(errno));
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  char target[64];  // "socket:[<20 digits>]" and room to tell a longer target apart
  size_t links = 0;
  bool found = false;
  std::string error;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) error = "read " + dir + ": " + base::ErrnoText(errno);
      break;
    }
    if (e->d_name[0] == '.') continue;
    if (++links > maxLinks) {
      error = dir + ": more than " + std::to_string(maxLinks) + " descriptors";
      break;
    }
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    // A descriptor closed since the directory was read is gone, not an error.
    if (n < 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!error.empty()) return base::Result<bool>::Error(error);
  return found;
}

}  // namespace agent::sys
