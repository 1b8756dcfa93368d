// Script downloads over libcurl into a temporary file.
#include "plugins/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "log/log.h"

namespace agent::plugins {
namespace {

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// Where the body goes: the temporary file, or the first write error.
struct Sink {
  int fd = -1;
  int writeErrno = 0;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t left = size * n;
  while (left > 0) {
    const ssize_t put = ::write(sink->fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      sink->writeErrno = put < 0 ? errno : EIO;
      return 0;  // makes curl stop with a write error
    }
    data += put;
    left -= static_cast<size_t>(put);
  }
  return size * n;
}

// File names of the downloads under way.
std::mutex pendingMu;
std::set<std::string>& pendingNames() {
  static auto* names = new std::set<std::string>();
  return *names;
}

}  // namespace

PendingScript::PendingScript(std::string dir, std::string fileName)
    : dir_(std::move(dir)), fileName_(std::move(fileName)) {
  std::lock_guard lock(pendingMu);
  pendingNames().insert(fileName_);
}

PendingScript::PendingScript(PendingScript&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), fileName_(std::exchange(o.fileName_, {})) {}

PendingScript::~PendingScript() {
  if (fileName_.empty()) return;
  ::unlink(path().c_str());
  std::lock_guard lock(pendingMu);
  pendingNames().erase(fileName_);
}

base::Status PendingScript::PutInPlace(const std::string& target) {
  const std::string from = path();
  if (::chmod(from.c_str(), 0755) != 0 || std::rename(from.c_str(), target.c_str()) != 0) {
    return base::Status::Error("put script " + target + " in place: " + errnoText(errno));
  }
  std::lock_guard lock(pendingMu);
  pendingNames().erase(fileName_);
  fileName_.clear();
  return base::Status::Ok();
}

bool DownloadInProgress(const std::string& fileName) {
  std::lock_guard lock(pendingMu);
  return pendingNames().contains(fileName);
}

base::Result<PendingScript> downloadScript(const std::string& base, const std::string& dir,
                                           const std::string& name,
                                           std::chrono::milliseconds timeout) {
  log::INFOF("[plugins][downloadScript] download script %s from %s", name.c_str(), base.c_str());
  const std::string url = base + name;
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string tmp = dir + ".download-" + name + "-XXXXXX";
  Sink sink;
  sink.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (sink.fd < 0) {
    const std::string err = errnoText(errno);
    log::WARNF("[plugins][downloadScript] create script %s failed:%s", name.c_str(), err.c_str());
    return base::Status::Error("create script " + name + ": " + err);
  }
  PendingScript pending(dir, tmp.substr(dir.size()));
  auto fail = [&](std::string err) {
    ::close(sink.fd);
    return base::Status::Error(std::move(err));
  };

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  if (sink.writeErrno != 0) {
    const std::string err = errnoText(sink.writeErrno);
    log::WARNF("[plugins][downloadScript] write script %s failed:%s", name.c_str(), err.c_str());
    return fail("write script " + name + ": " + err);
  }
  if (rc != CURLE_OK) {
    const std::string err = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    log::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url.c_str(), err.c_str());
    return fail("Get \"" + url + "\": " + err);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    log::WARNF("[plugins][downloadScript] download script %s from %s failed", name.c_str(),
               base.c_str());
    return fail("download script failed, StatusCode:" + std::to_string(status));
  }
  if (::close(sink.fd) != 0) {
    const std::string err = errnoText(errno);
    log::WARNF("[plugins][downloadScript] write script %s failed:%s", name.c_str(), err.c_str());
    return base::Status::Error("write script " + name + ": " + err);
  }
  return pending;
}

}  // namespace agent::plugins
