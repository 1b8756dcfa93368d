// Script downloads over the agent's HTTP client into a temporary file.
#include "plugins/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/errno_text.h"
#include "base/rand.h"
#include "http_client/client.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

// Where the body goes: the temporary file, or the first write error.
struct Sink {
  int fd = -1;
  int writeErrno = 0;
};

// Writes one piece of the body; false (the error kept in sink) ends the transfer.
bool writeBody(Sink& sink, const char* data, size_t left) {
  while (left > 0) {
    const ssize_t put = ::write(sink.fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      sink.writeErrno = put < 0 ? errno : EIO;
      return false;
    }
    data += put;
    left -= static_cast<size_t>(put);
  }
  return true;
}

// Names tried for a temporary file before the creation gives up (each taken only by an earlier
// file of the same name: a leftover of a crash).
constexpr int kMaxTempNameAttempts = 100;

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

base::Result<PendingScript> PendingScript::Create(const std::string& dir, const std::string& name,
                                                  int* fd) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int err = EEXIST;
  for (int attempt = 0; attempt < kMaxTempNameAttempts && err == EEXIST; ++attempt) {
    std::string fileName = ".download-" + name + "-";
    for (int i = 0; i < 6; ++i) fileName += kChars[base::RandInt(sizeof kChars - 1)];
    {
      std::lock_guard lock(pendingMu);
      if (!pendingNames().insert(fileName).second) continue;  // another download's name
    }
    // Known as a download from here on, before the file exists.
    PendingScript pending;
    pending.dir_ = dir;
    pending.fileName_ = fileName;
    *fd =
        ::open(pending.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd >= 0) return pending;
    err = errno;
    // Not this download's file (a leftover under the same name): let go of the name only.
    pending.release();
  }
  return base::Status::Error(base::ErrnoText(err));
}

void PendingScript::release() {
  std::lock_guard lock(pendingMu);
  pendingNames().erase(fileName_);
  fileName_.clear();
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
    return base::Status::Error("put script " + target + " in place: " + base::ErrnoText(errno));
  }
  release();
  return base::Status::Ok();
}

bool DownloadInProgress(const std::string& fileName) {
  std::lock_guard lock(pendingMu);
  return pendingNames().contains(fileName);
}

base::Result<PendingScript> downloadScript(
    const std::string& base, const std::string& dir, const std::string& name,
    std::chrono::milliseconds timeout, const std::function<void(const std::string&)>& onCreated) {
  log::INFOF("[plugins][downloadScript] download script %s from %s", name.c_str(), base.c_str());
  const std::string url = base + name;

  Sink sink;
  auto created = PendingScript::Create(dir, name, &sink.fd);
  if (!created.ok()) {
    const std::string err = created.error();
    log::WARNF("[plugins][downloadScript] create script %s failed:%s", name.c_str(), err.c_str());
    return base::Status::Error("create script " + name + ": " + err);
  }
  PendingScript pending = std::move(created).value();
  if (onCreated) onCreated(pending.path());
  auto fail = [&](std::string err) {
    ::close(sink.fd);
    return base::Status::Error(std::move(err));
  };

  http_client::RequestOptions options;
  options.followRedirects = true;
  options.maxBody = kMaxScriptSize;
  const auto got = http_client::Get(
      url, timeout, [&](const char* data, size_t size) { return writeBody(sink, data, size); },
      options);
  if (sink.writeErrno != 0) {
    const std::string err = base::ErrnoText(sink.writeErrno);
    log::WARNF("[plugins][downloadScript] write script %s failed:%s", name.c_str(), err.c_str());
    return fail("write script " + name + ": " + err);
  }
  if (!got.ok()) {
    const std::string err = got.error();
    log::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url.c_str(), err.c_str());
    return fail("Get \"" + url + "\": " + err);
  }
  const int status = got.value();
  if (status != 200) {
    log::WARNF("[plugins][downloadScript] download script %s from %s failed", name.c_str(),
               base.c_str());
    return fail("download script failed, StatusCode:" + std::to_string(status));
  }
  if (::close(sink.fd) != 0) {
    const std::string err = base::ErrnoText(errno);
    log::WARNF("[plugins][downloadScript] write script %s failed:%s", name.c_str(), err.c_str());
    return base::Status::Error("write script " + name + ": " + err);
  }
  return pending;
}

}  // namespace agent::plugins
