// File tailer on inotify.
#include "file/tailer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace agent::file {
namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How often a missing directory is looked for again.
constexpr std::chrono::seconds kLookAgain{1};

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

Tailer::Tailer(std::string path, base::Clock& clock, size_t bufferSize)
    : path_(std::move(path)), dir_(directoryOf(path_)), clock_(clock), buf_(bufferSize) {}

Tailer::~Tailer() {
  close(cur_);
  close(next_);
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

base::Status Tailer::Start() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return base::Status::Error(std::string("inotify: ") + std::strerror(errno));
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    const int e = errno;
    ::close(inotify_);
    inotify_ = -1;
    return base::Status::Error(std::string("eventfd: ") + std::strerror(e));
  }
  // The directory first: a file created after the open attempt still wakes the tailer.
  watchDirectory();
  if (openByName(cur_)) offset_ = 0;
  return base::Status::Ok();
}

bool Tailer::Next(std::string_view& line, std::stop_token stop) {
  if (inotify_ < 0) return false;
  for (;;) {
    if (TryNext(line)) return true;
    if (stop.stop_requested() || !waitForChange(stop)) return false;
  }
}

bool Tailer::TryNext(std::string_view& line) {
  if (inotify_ < 0) return false;
  // The line delivered last is done with: only a current line keeps the room of a long one.
  if (assembled_.capacity() > buf_.size()) {
    std::string().swap(assembled_);
  } else {
    assembled_.clear();
  }
  for (;;) {
    if (takeLine(line)) return true;
    if (cur_.fd < 0) {
      if (openByName(cur_)) {
        offset_ = 0;
        continue;
      }
      if (watchedOnlyNow()) continue;
      return false;
    }
    const ssize_t n = ::read(cur_.fd, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      offset_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // At the end of the current file (a read error is waited out the same way).
    if (switchReady_) {
      const bool last = holdsPartial();
      if (last) deliverPartial(line);
      switchToNext();
      if (last) return true;
      continue;
    }
    if (truncated()) {
      if (holdsPartial()) {
        deliverPartial(line);
        return true;
      }
      continue;
    }
    if (lookForReplacement()) continue;
    if (watchedOnlyNow()) continue;
    return false;
  }
}

bool Tailer::watchedOnlyNow() {
  if (dirWd_ >= 0) return false;
  watchDirectory();
  // Watched only now: a file created since the last look sent no event, so look again first.
  return dirWd_ >= 0;
}

bool Tailer::takeLine(std::string_view& line) {
  if (pos_ >= len_) return false;
  const char* start = buf_.data() + pos_;
  const size_t avail = len_ - pos_;
  const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
  if (nl == nullptr) {
    partial_.append(start, avail);
    pos_ = len_ = 0;
    return false;
  }
  const size_t n = static_cast<size_t>(nl - start);
  pos_ += n + 1;
  if (partial_.empty()) {
    line = std::string_view(start, n);
    return true;
  }
  partial_.append(start, n);
  deliverPartial(line);
  return true;
}

void Tailer::deliverPartial(std::string_view& line) {
  assembled_.swap(partial_);
  partial_.clear();
  line = assembled_;
}

bool Tailer::openByName(Followed& f) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  f.fd = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  // Watched through the descriptor, so the watch is on this very file even if the name has
  // moved on since the open.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  f.wd = ::inotify_add_watch(inotify_, self.c_str(), kFileEvents);
  if (f.wd < 0) f.wd = ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
  return true;
}

void Tailer::close(Followed& f) {
  if (f.wd >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, f.wd);
  if (f.fd >= 0) ::close(f.fd);
  f = Followed();
}

bool Tailer::truncated() {
  struct stat st {};
  if (::fstat(cur_.fd, &st) != 0 || st.st_size >= offset_) return false;
  if (::lseek(cur_.fd, 0, SEEK_SET) != 0) return false;
  offset_ = 0;
  return true;
}

bool Tailer::lookForReplacement() {
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return false;  // gone; wait for a new one
  if (named.st_dev == cur_.dev && named.st_ino == cur_.ino) {
    close(next_);  // the name points at the current file (again)
    return false;
  }
  if (next_.fd >= 0 && (named.st_dev != next_.dev || named.st_ino != next_.ino)) close(next_);
  if (next_.fd < 0 && !openByName(next_)) return false;
  struct stat cur {
  }, nxt{};
  if (::fstat(cur_.fd, &cur) != 0 || ::fstat(next_.fd, &nxt) != 0) return false;
  // A writer that has not reopened yet still appends to the old file; it has moved on once the
  // new file has data. A deleted old file gets nothing more.
  if (nxt.st_size == 0 && cur.st_nlink > 0) return false;
  switchReady_ = true;  // read the old file to its end once more, then switch
  return true;
}

void Tailer::switchToNext() {
  close(cur_);
  cur_ = next_;
  next_ = Followed();
  offset_ = 0;
  switchReady_ = false;
  pos_ = len_ = 0;
}

void Tailer::watchDirectory() {
  if (dirWd_ < 0) dirWd_ = ::inotify_add_watch(inotify_, dir_.c_str(), kDirEvents);
}

bool Tailer::waitForChange(std::stop_token stop) {
  if (dirWd_ < 0) {
    // No directory to be told about: look again a second later.
    if (!clock_.SleepFor(kLookAgain, stop)) return false;
    drainEvents();
    return true;
  }
  std::stop_callback wakeOnStop(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  if (stop.stop_requested()) return false;
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (stop.stop_requested()) return false;
  drainEvents();
  return true;
}

std::optional<base::Clock::Duration> Tailer::LookAgainIn() const {
  if (dirWd_ < 0) return kLookAgain;
  return std::nullopt;
}

void Tailer::drainEvents() {
  alignas(inotify_event) char events[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(events + i);
      if (ev->wd == dirWd_ && (ev->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF))) {
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, dirWd_);
        dirWd_ = -1;  // gone or moved elsewhere: watched again by name
      }
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == cur_.wd) cur_.wd = -1;
        if (ev->wd == next_.wd) next_.wd = -1;
      }
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  uint64_t count = 0;
  (void)!::read(wake_, &count, sizeof count);
}

}  // namespace agent::file
