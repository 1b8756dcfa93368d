// Script checks and verified downloads.
#include "plugins/check_script.h"

#include <sys/stat.h>

#include <cerrno>

#include "log/log.h"
#include "plugins/download.h"
#include "plugins/script_files.h"

namespace agent::plugins {
namespace {

// Downloads name, checks the temporary file against expected and puts it in place as an
// executable script.
base::Status fetchVerified(const std::string& base, const std::string& dir, const std::string& name,
                           const std::string& expected, std::chrono::milliseconds timeout) {
  auto pending = downloadScript(base, dir, name, timeout);
  if (!pending.ok()) return pending.status();
  auto sum = FileMd5(pending->path());
  if (!sum.ok()) return sum.status();
  if (sum.value() != expected) {
    return base::Status::Error("downloaded script " + name + " has md5sum " + sum.value() +
                               ", expected " + expected);
  }
  return pending->PutInPlace(dir + name);
}

}  // namespace

base::Status checkScript(const std::string& base, const std::string& dir, const std::string& name,
                         const std::string& expected, std::chrono::milliseconds downloadTimeout) {
  const std::string path = dir + name;
  int openErrno = 0;
  auto sum = FileMd5(path, &openErrno);
  if (!sum.ok() && openErrno == ENOENT) {
    log::INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s",
               path.c_str(), base.c_str());
    if (base::Status s = fetchVerified(base, dir, name, expected, downloadTimeout); !s.ok()) {
      log::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path.c_str(),
                 s.message().c_str());
      return s;
    }
    log::INFOF(
        "[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
        path.c_str(), base.c_str());
    return base::Status::Ok();
  }
  if (!sum.ok()) {
    log::WARN("[plugins][checkScript] open script", name, "failed:", sum.error());
    return sum.status();
  }
  log::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name.c_str(),
             sum.value().c_str(), expected.c_str());
  if (sum.value() == expected) {
    ::chmod(path.c_str(), 0755);
    return base::Status::Ok();
  }
  log::INFOF(
      "[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
      path.c_str(), expected.c_str(), base.c_str());
  if (base::Status s = fetchVerified(base, dir, name, expected, downloadTimeout); !s.ok()) {
    log::WARN("[plugins][checkScript] download script", name, "failed:", s.message());
    return s;
  }
  log::INFOF(
      "[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
      path.c_str(), base.c_str());
  return base::Status::Ok();
}

}  // namespace agent::plugins
