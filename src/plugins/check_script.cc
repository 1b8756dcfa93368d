// Script checks and verified downloads.
#include "plugins/check_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "log/log.h"
#include "plugins/download.h"
#include "plugins/script_files.h"

namespace agent::plugins {
namespace {

// A script opened for checking and the checksum of its content.
struct Opened {
  // Owns the descriptor that sum was computed through, so handing this on hands on the very file
  // that was hashed.
  CheckedScript file;
  std::string sum;
};

// Opens path (never through a link) and hashes it through that descriptor; *openErrno gets the
// errno of a failed open, else 0.
base::Result<Opened> openAndHash(const std::string& path, int* openErrno) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  *openErrno = fd < 0 ? errno : 0;
  if (fd < 0) return base::Status::Error("open " + path + ": " + base::ErrnoText(errno));
  // Ownership starts before the hashing, so the early return for a failed FdMd5 closes the
  // descriptor.
  CheckedScript file(fd);
  auto sum = FdMd5(fd, path);
  if (!sum.ok()) return sum.status();
  return Opened{std::move(file), std::move(sum).value()};
}

// Downloads name, checks the temporary file against expected, puts it in place as an executable
// script, and opens what is now under the name, checked once more: that descriptor is what runs.
base::Result<CheckedScript> fetchVerified(const std::string& base, const std::string& dir,
                                          const std::string& name, const std::string& expected,
                                          std::chrono::milliseconds timeout) {
  {
    auto pending = downloadScript(base, dir, name, timeout);
    if (!pending.ok()) return pending.status();
    auto sum = FileMd5(pending->path());
    if (!sum.ok()) return sum.status();
    // A mismatch returns before PutInPlace, so whatever was under the script's name stays as it
    // was.
    if (sum.value() != expected) {
      return base::Status::Error("downloaded script " + name + " has md5sum " + sum.value() +
                                 ", expected " + expected);
    }
    if (base::Status placed = pending->PutInPlace(dir + name); !placed.ok()) return placed;
  }
  int openErrno = 0;
  // The first checksum was taken from the temporary file; this one comes through the descriptor
  // that is returned. Other content put under the name between the two fails the comparison below
  // instead of being run.
  auto placed = openAndHash(dir + name, &openErrno);
  if (!placed.ok()) return placed.status();
  if (placed->sum != expected) {
    return base::Status::Error("script " + name + " changed after its download: md5sum " +
                               placed->sum + ", expected " + expected);
  }
  return std::move(placed->file);
}

}  // namespace

// Leaves -1 in the source, so its destructor closes nothing and the descriptor has a single owner.
CheckedScript::CheckedScript(CheckedScript&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

CheckedScript& CheckedScript::operator=(CheckedScript&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor and then keep its
  // stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

CheckedScript::~CheckedScript() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<CheckedScript> checkScript(const std::string& base, const std::string& dir,
                                        const std::string& name, const std::string& expected,
                                        std::chrono::milliseconds downloadTimeout) {
  const std::string path = dir + name;
  int openErrno = 0;
  auto opened = openAndHash(path, &openErrno);
  // Only a missing path leads to a download here. A symbolic link under the name makes the open
  // fail with another errno because of O_NOFOLLOW, so it takes the error return below and the link
  // is left alone.
  if (!opened.ok() && openErrno == ENOENT) {
    log::INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s",
               path.c_str(), base.c_str());
    auto fetched = fetchVerified(base, dir, name, expected, downloadTimeout);
    if (!fetched.ok()) {
      log::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path.c_str(),
                 fetched.error().c_str());
      return fetched.status();
    }
    log::INFOF(
        "[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
        path.c_str(), base.c_str());
    return fetched;
  }
  // Reached when the open failed for a reason other than ENOENT, or when it worked and the hashing
  // failed, which leaves openErrno at 0. Neither case is answered with a download.
  if (!opened.ok()) {
    log::WARN("[plugins][checkScript] open script", name, "failed:", opened.error());
    return opened.status();
  }
  log::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name.c_str(),
             opened->sum.c_str(), expected.c_str());
  // On a match the mode is set through the open descriptor, so the name is not looked up again.
  // The result of that call is ignored: a file whose mode cannot be changed still passes.
  if (opened->sum == expected) {
    (void)::fchmod(opened->file.fd(), 0755);
    return std::move(opened->file);
  }
  log::INFOF(
      "[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
      path.c_str(), expected.c_str(), base.c_str());
  // A failed or wrong download leaves the differing file under the name, but the caller gets an
  // error and no descriptor, so that file is not handed out to run.
  auto fetched = fetchVerified(base, dir, name, expected, downloadTimeout);
  if (!fetched.ok()) {
    log::WARN("[plugins][checkScript] download script", name, "failed:", fetched.error());
    return fetched.status();
  }
  log::INFOF(
      "[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
      path.c_str(), base.c_str());
  return fetched;
}

}  // namespace agent::plugins
