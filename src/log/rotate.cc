// The rotator's writer task: batches of queued lines, size checks by bytes written, presence and
// date checks.
#include "log/rotate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/own_files.h"
#include "log/line.h"

namespace agent::log {
namespace {

// Buffers larger than this are given back after use instead of being kept for the next line.
constexpr size_t kKeepBytes = 1 << 20;

void writeAll(int fd, const char* p, size_t n) {
  // Write errors are ignored: a full disk loses lines, it does not stop the agent.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           base::Clock& clock, Options opts)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      clock_(clock),
      opts_(opts) {}

RotateLogger::~RotateLogger() { Close(); }

base::Result<int> RotateLogger::openLog(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Status made = base::MakeOwnDirs(path.substr(0, slash)); !made.ok()) return made;
  }
  // Opened without blocking (a FIFO without a reader fails instead of hanging the caller), then
  // switched back to blocking writes.
  const int fd =
      base::OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, base::kLogFileMode);
  if (fd < 0) return base::Result<int>::Error("open " + path + ": " + std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool RotateLogger::Write(int level, std::string_view message) {
  thread_local std::string line;
  line.clear();
  const bool keep = level >= Level();
  if (keep) AppendLine(line, clock_.Now(), level, message);

  std::unique_lock lock(mu_);
  space_.wait(lock, [&] { return closed_ || inflight_ < kQueueLines; });
  if (closed_) return false;
  const size_t start = bytes_.size();
  bytes_ += line;
  if (line.capacity() > kKeepBytes) line = std::string();
  entries_.push_back({++cnt_, start, bytes_.size()});
  ++inflight_;
  ++pushed_;
  if (writerIdle_) {
    writerIdle_ = false;
    lock.unlock();
    work_.notify_one();
  }
  return true;
}

void RotateLogger::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = pushed_;
  space_.wait(lock, [&] { return done_ >= target; });
}

bool RotateLogger::FlushFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const uint64_t target = pushed_;
  return space_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void RotateLogger::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
}

uint64_t RotateLogger::Count() const {
  std::lock_guard lock(mu_);
  return cnt_;
}

std::string RotateLogger::FileName() const {
  std::lock_guard lock(mu_);
  return publishedName_;
}

int64_t RotateLogger::Idx() const {
  std::lock_guard lock(mu_);
  return publishedIdx_;
}

void RotateLogger::run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::vector<Entry> entries;
  std::string bytes;
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      if (closed_) break;
      writerIdle_ = true;
      work_.wait(lock, [&] { return !entries_.empty() || closed_; });
      writerIdle_ = false;
      continue;
    }
    entries.swap(entries_);
    bytes.swap(bytes_);
    lock.unlock();
    writeBatch(entries, bytes);
    lock.lock();
    done_ += entries.size();
    inflight_ -= entries.size();
    publishedName_ = name_;
    publishedIdx_ = idx_;
    entries.clear();
    bytes.clear();
    if (bytes.capacity() > kKeepBytes) bytes = std::string();  // after an outsized message
    space_.notify_all();
  }
}

void RotateLogger::writeBatch(const std::vector<Entry>& entries, const std::string& bytes) {
  size_t from = 0;  // bytes before this are written
  bool presenceChecked = false;
  for (const Entry& e : entries) {
    // Lines before e go to the file that was current before a check switched it.
    auto settle = [&](int before) {
      if (fd_ == before) return;
      writeAll(before, bytes.data() + from, e.start - from);
      ::close(before);
      from = e.start;
    };
    if (opts_.checkEachLine || !presenceChecked) {
      // The lines of one batch are written together, so one look answers for all of them.
      const int before = fd_;
      checkPresent();
      presenceChecked = true;
      settle(before);
    }
    const size_t len = e.end - e.start;
    if (len == 0) continue;  // dropped by level
    const int before = fd_;
    checkSize(len);
    settle(before);
    fileBytes_ += static_cast<int64_t>(len);
  }
  writeAll(fd_, bytes.data() + from, bytes.size() - from);
}

LocalDate RotateLogger::today() {
  const auto now = clock_.Now();
  if (now >= dayStart_ && now < dayEnd_) return cachedDay_;
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  cachedDay_ = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  std::tm start{};
  start.tm_year = tm.tm_year;
  start.tm_mon = tm.tm_mon;
  start.tm_mday = tm.tm_mday;
  start.tm_isdst = -1;
  std::tm end = start;
  end.tm_mday += 1;
  const std::time_t s = std::mktime(&start);
  const std::time_t e = std::mktime(&end);
  if (s == -1 || e == -1 || e <= secs) {
    dayStart_ = dayEnd_ = {};  // no cache: ask again next time
  } else {
    dayStart_ = std::chrono::system_clock::from_time_t(s);
    dayEnd_ = std::chrono::system_clock::from_time_t(e);
  }
  return cachedDay_;
}

void RotateLogger::checkSize(size_t len) {
  // A line alone in a file may pass the size; the next line then starts another file. After a
  // failed switch the presence check retries the next name, so no further index is taken here.
  if (switchPending_ || fileBytes_ == 0 || fileBytes_ + static_cast<int64_t>(len) <= size_) {
    return;
  }
  ++idx_;  // stays incremented even when the new file cannot be opened
  const LocalDate day = today();
  std::string name = LogName(dir_, prefix_, suffix_, idx_, day);
  auto fd = openLog(name);
  if (fd.ok()) {
    switchTo(fd.value(), std::move(name));
  } else {
    switchPending_ = true;
  }
}

void RotateLogger::checkPresent() {
  // A deleted file, or a new day, means no file under the name of today's date and index.
  // After a failed size switch the index is already the next one, so this also retries it.
  const LocalDate day = today();
  if (!(day == wantDay_ && idx_ == wantIdx_)) {
    want_ = LogName(dir_, prefix_, suffix_, idx_, day);
    wantDay_ = day;
    wantIdx_ = idx_;
  }
  struct stat st {};
  if (::stat(want_.c_str(), &st) == 0) return;
  auto fd = openLog(want_);
  if (fd.ok()) switchTo(fd.value(), want_);
}

void RotateLogger::switchTo(int fd, std::string name) {
  // writeBatch writes out what belongs to the old descriptor, then closes it.
  fd_ = fd;
  name_ = std::move(name);
  switchPending_ = false;
  fileBytes_ = fileSize(fd);
}

int64_t RotateLogger::fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

base::Result<std::unique_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix,
                                                            std::string suffix, int64_t sizeBytes,
                                                            base::Clock& clock,
                                                            RotateLogger::Options opts) {
  if (dir.empty()) dir.push_back('.');
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (base::Status made = base::MakeOwnDirs(dir); !made.ok()) return made;
  // Whoever may write to the directory could put a link or a file of theirs in place of a log.
  if (base::Status shared = base::CheckNotSharedDir(dir); !shared.ok()) {
    std::string why = "log directory ";
    why += shared.message();
    return base::Status::Error(std::move(why));
  }
  auto r = std::make_unique<RotateLogger>(std::move(dir), std::move(prefix), std::move(suffix),
                                          sizeBytes, clock, opts);
  const LocalDate day = r->today();
  r->idx_ = StartIdx(r->dir_, r->prefix_, r->suffix_, sizeBytes, day);
  std::string name = LogName(r->dir_, r->prefix_, r->suffix_, r->idx_, day);
  auto fd = RotateLogger::openLog(name);
  if (!fd.ok()) return fd.status();
  r->fd_ = fd.value();
  r->fileBytes_ = RotateLogger::fileSize(r->fd_);
  r->name_ = std::move(name);
  r->publishedName_ = r->name_;
  r->publishedIdx_ = r->idx_;
  r->writer_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

}  // namespace agent::log
