// Writer side of the spool: choosing the file to append to and appending a batch to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cache/spool.h"
#include "cache/spool_line.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cache {
namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = 4096;

// Creates dir with its missing parents, each with permission bits 0777 before the umask.
bool makeDirs(const std::string& dir, std::string& err) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

// Writes all of data to fd; false with errno set on failure.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True when the file behind fd is empty or ends with a line feed.
bool endsWithNewline(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last == '\n';
}

}  // namespace

std::optional<int64_t> ParseSpoolName(const std::string& name) {
  int64_t v = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, v);
  if (name.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

Spool::Spool(DeliveryEnv env)
    : env_(std::move(env)),
      fileStateMap_(*env_.clock, std::chrono::hours(1), std::chrono::hours(10)) {}

void Spool::ModifyFileState(const std::string& name, FileOperate op) {
  fileStateMap_.Set(name, FileStateLock{op, name});
}

FileOperate Spool::GetFileState(const std::string& name) {
  auto st = fileStateMap_.Get(name);
  return st ? st->IsWriting : UnLock;
}

void Spool::startToStore(const std::string& dir, const std::vector<define::MetricValue>& batch) {
  const auto cfg = config::Get();
  const int64_t now = env_.clock->NowUnix();
  const int64_t stamp = storeTimeStamp_.load();
  std::string name;
  if (stamp != 0 && now - stamp <= cfg->Resender.SplitTime) {
    // The shared name may not exist in this directory yet, nor the directory itself.
    std::string err;
    if (!makeDirs(dir, err)) {
      log::ERRORF("[cache][startToStore] Create directory: %s, err: %s, %zu samples lost\n",
                  dir.c_str(), err.c_str(), batch.size());
      return;
    }
    name = std::to_string(stamp);
  } else {
    name = getDataFileName(dir);
    if (name.empty()) {
      log::ERRORF("[cache][startToStore] no spool file in %s, %zu samples lost\n", dir.c_str(),
                  batch.size());
      return;
    }
  }
  StoreThroughBuff(dir + "/" + name, batch);
}

std::string Spool::getDataFileName(const std::string& dir) {
  const auto cfg = config::Get();
  std::string err;
  if (!makeDirs(dir, err)) {
    log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir.c_str(),
                err.c_str());
    return "";
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %s\n", ec.message().c_str());
    return "";
  }
  std::optional<int64_t> newest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto v = ParseSpoolName(entry);
    if (!v) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: not a decimal integer\n",
                  entry.c_str());
      continue;
    }
    if (!newest || *v > *newest) newest = v;
  }
  const int64_t now = env_.clock->NowUnix();
  if (newest && now - *newest <= cfg->Resender.SplitTime) return std::to_string(*newest);

  const std::string name = std::to_string(now);
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
                std::strerror(errno));
    return "";
  }
  ::close(fd);
  storeTimeStamp_.store(now);
  return name;
}

void Spool::StoreThroughBuff(const std::string& path,
                             const std::vector<define::MetricValue>& records) {
  const std::string name =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  struct StateGuard {
    Spool* s;
    const std::string& n;
    ~StateGuard() {
      if (!n.empty()) s->ModifyFileState(n, UnLock);
    }
  } guard{this, name};
  if (!name.empty()) ModifyFileState(name, Lock);

  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %s, %zu samples lost\n",
                std::strerror(errno), records.size());
    return;
  }
  std::string buf;
  buf.reserve(kWriteBuffer * 2);
  // A crash may have left a torn last line; start on a fresh line so this batch stays readable.
  if (!endsWithNewline(fd)) buf.push_back('\n');
  for (const auto& r : records) {
    AppendSpoolLine(buf, r);
    if (buf.size() >= kWriteBuffer) {
      if (!writeAll(fd, buf.data(), buf.size())) {
        log::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", r.Metric.c_str(),
                    std::strerror(errno));
      }
      buf.clear();
    }
  }
  if (!buf.empty() && !writeAll(fd, buf.data(), buf.size())) {
    log::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n",
                records.empty() ? "" : records.back().Metric.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace agent::cache
