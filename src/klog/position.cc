// The kernel-log position file.
#include "klog/position.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/own_files.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::klog {
namespace {

constexpr mode_t kRecordMode = 0644;

// The error number is passed in because callers may first clean up with close or unlink, which can
// change errno.
base::Status fail(const std::string& what, const std::string& path, int err) {
  return base::Status::Error(what + " " + path + ": " + std::strerror(err));
}

// The head of the file at path, at most kMaxRecordBytes, never read through a link.
base::Result<std::string> readHead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open", path, errno);
  std::string out(kMaxRecordBytes, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused zero bytes; with no blank in the file they would otherwise become part of
  // the number's text.
  out.resize(got);
  return out;
}

// The temporary file sits beside the target, so the rename stays within one directory. Each
// failure after the open removes it and leaves the old file at path as it was.
base::Status writeAndRename(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = base::OpenOwnFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, kRecordMode);
  if (fd < 0) return fail("open", tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it. Treating 0 as a failure
      // also keeps the loop from spinning.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so the result is checked before the old
  // file is replaced.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename", tmp, e);
  }
  return base::Status::Ok();
}

}  // namespace

std::string KernelRecordPath(const std::string& logDir) {
  return (logDir.empty() ? std::string("log") : logDir) + "/" + kKernelRecordName;
}

base::Status writeDateToFile(const std::string& path, const std::string& text) {
  auto st = writeAndRename(path, text);
  if (!st.ok()) {
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n",
                st.message().c_str());
  }
  return st;
}

base::Result<int64_t> readOrWriteData(int64_t value, int mode, const std::string& path) {
  if (mode == kWriteRecord) {
    auto st = writeDateToFile(path, std::to_string(value));
    if (!st.ok()) return st;
    return value;
  }
  if (mode != kReadRecord) return base::Result<int64_t>::Error("bad option");
  auto text = readHead(path);
  if (!text.ok() || text->empty()) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                text.ok() ? "<nil>" : text.error().c_str());
    if (!text.ok()) return text.status();
    return int64_t{0};
  }
  // Without a blank, find gives npos and the whole text is taken; "1700000000 x" gives
  // "1700000000".
  const std::string_view number = std::string_view(*text).substr(0, text->find(' '));
  int64_t out = 0;
  if (!sys::ParseI64(number, out)) {
    const std::string err = "invalid number \"" + std::string(number) + "\"";
    log::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %s\n",
                err.c_str());
    return base::Result<int64_t>::Error(err);
  }
  return out;
}

int64_t KernelRecord::Load(const std::string& path) {
  auto last = readOrWriteData(0, kReadRecord, path);
  std::lock_guard lock(mu_);
  path_ = path;
  // Values set before Load count as written, so Flush does not put them over the position just
  // read. The loaded number goes only to the caller, not into value_.
  written_.store(sets_.load(std::memory_order_acquire));
  return last.ok() ? last.value() : 0;
}

void KernelRecord::Flush() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  // The count is read before the value, and the acquire pairs with the release in Set, so the
  // value written is at least as new as the count. If sets_ goes from 5 to 6 during the write,
  // written_ becomes 5 and the next Flush writes again.
  const uint64_t sets = sets_.load(std::memory_order_acquire);
  if (sets == written_.load()) return;
  auto st = readOrWriteData(value_.load(std::memory_order_relaxed), kWriteRecord, path_);
  if (!st.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", st.error().c_str());
    // written_ stays behind sets_, which keeps the value pending for another try.
    return;
  }
  written_.store(sets);
}

bool KernelRecord::WaitPending(std::stop_token stop) {
  std::unique_lock lock(waitMu_);
  return pendingCv_.wait(lock, stop, [&] {
    // Taken while waitMu_ is held, so code that holds mu_ must not lock waitMu_, or the two could
    // deadlock. Flush keeps mu_ during its file write, so this check can wait for the disk.
    std::lock_guard guard(mu_);
    return !path_.empty() && sets_.load(std::memory_order_acquire) != written_.load();
  });
}

}  // namespace agent::klog
