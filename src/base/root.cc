// The in-memory files of a root: anonymous memory files opened through /proc/self/fd.
#include "base/root.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace agent::base {

// Keeps file contents in anonymous memory files and resolves a root's paths to them. Write makes a
// descriptor the first time it sees a path and reuses it afterwards, so the path Find hands out
// stays the same across rewrites. Root::held asks Find first and falls back to the tree below
// base_.
MemFiles::~MemFiles() {
  for (auto& [abs, f] : files_) ::close(f.fd);
}

Status MemFiles::Write(std::string_view abs, std::string_view content) {
  auto it = files_.find(abs);
  if (it == files_.end()) {
    const int fd = ::memfd_create("root-file", MFD_CLOEXEC);
    if (fd < 0) return Status::Error("memfd_create " + std::string(abs) + ": " + ErrnoText(errno));
    it = files_.emplace(std::string(abs), File{fd, "/proc/self/fd/" + std::to_string(fd)}).first;
  }
  const int fd = it->second.fd;
  // The new content over the old, then the old's rest cut off: two calls, whatever the sizes.
  size_t done = 0;
  // pwrite may take less than asked, so done is the offset in both content and file. Empty content
  // skips the loop and ftruncate alone empties the file.
  while (done < content.size()) {
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Error("write " + std::string(abs) + ": " + ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
    return Status::Error("truncate " + std::string(abs) + ": " + ErrnoText(errno));
  return Status::Ok();
}

const std::string* MemFiles::Find(std::string_view abs) const {
  const auto it = files_.find(abs);
  return it == files_.end() ? nullptr : &it->second.path;
}

std::string Root::held(std::string_view prefix, std::string_view rel) const {
  std::string abs;
  abs.reserve(prefix.size() + rel.size());
  abs.append(prefix).append(rel);
  // The joined text must match a Write key exactly; callers have already checked that mem_ is set.
  if (const std::string* p = mem_->Find(abs)) return *p;
  return base_ + abs;
}

}  // namespace agent::base
