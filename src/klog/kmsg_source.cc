// The kernel's record device as a source of kernel lines.
#include "klog/kmsg_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "log/excerpt.h"
#include "log/log.h"

namespace agent::klog {
namespace {

// Large enough for any record with its dictionary: a smaller buffer makes the device refuse
// the read (EINVAL).
constexpr size_t kReadBuffer = 16 * 1024;
// How often a file's end, or a device that failed, is looked at again.
constexpr std::chrono::milliseconds kLookAgain{200};
constexpr std::chrono::milliseconds kAfterError{1000};

// The sum of this offset and a record's microseconds since boot is its Unix time. With the wall
// clock at 1,700,000,000 s and the monotonic clock at 5,000 s it is 1,699,995,000 s, so a record
// stamped 4,990 s falls at 1,699,999,990.
base::Clock::Duration bootOf(const base::Clock& clock) {
  return clock.Now().time_since_epoch() - clock.Steady().time_since_epoch();
}

int64_t floorSeconds(base::Clock::Duration d) {
  const auto s = std::chrono::floor<std::chrono::seconds>(d);
  return s.count();
}

}  // namespace

KmsgSource::KmsgSource(std::string path, base::Clock& clock, ReadFn read)
    : path_(std::move(path)), clock_(clock), read_(std::move(read)), buf_(kReadBuffer) {
  if (!read_) read_ = [](int fd, char* buf, size_t size) { return ::read(fd, buf, size); };
}

KmsgSource::~KmsgSource() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

base::Status KmsgSource::Start() {
  struct stat st {};
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // The path is looked at before the open because a FIFO needs other flags. O_NONBLOCK is in both
  // sets, since TryNext relies on a read that returns EAGAIN instead of blocking.
  if (::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), flags);
  if (fd_ < 0) return base::Status::Error("open " + path_ + ": " + std::strerror(errno));
  if (::fstat(fd_, &st) == 0) regular_ = S_ISREG(st.st_mode);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    const int e = errno;
    ::close(fd_);
    // With fd_ back at -1, Next and TryNext return false and the destructor does not close the
    // descriptor a second time.
    fd_ = -1;
    return base::Status::Error(std::string("eventfd: ") + std::strerror(e));
  }
  boot_ = bootOf(clock_);
  return base::Status::Ok();
}

// Compares against the stored boot_, not the previous reading, so slow drift adds up: 0.6 s is
// left alone, another 0.6 s makes 1.2 s, passes kClockStep and replaces boot_.
void KmsgSource::checkClock() {
  const auto boot = bootOf(clock_);
  const auto moved = boot - boot_;
  if (moved > kClockStep || moved < -kClockStep) {
    log::INFOF(
        "[klog][kmsg] wall clock stepped by %" PRId64 " ms, record times follow it\n",
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()));
    boot_ = boot;
  }
}

void KmsgSource::noteSequence(uint64_t sequence) {
  if (overwritten_) {
    overwritten_ = false;
    if (!haveSequence_) {
      log::WARNF("[klog][kmsg] records before sequence %" PRIu64
                 " were overwritten before they were read\n",
                 sequence);
    } else {
      // After sequence 10, a record 15 gives a gap of 4 (11 to 14). The comparison keeps the
      // unsigned subtraction from wrapping when the sequence did not move past the next expected
      // one.
      const uint64_t gap = sequence > lastSequence_ + 1 ? sequence - lastSequence_ - 1 : 0;
      lost_ += gap;
      log::WARNF("[klog][kmsg] %" PRIu64 " records lost (sequence %" PRIu64 " to %" PRIu64
                 "): overwritten before they were read\n",
                 gap, lastSequence_ + 1, sequence - 1);
    }
  }
  haveSequence_ = true;
  lastSequence_ = sequence;
}

// Stop is looked at only once TryNext has nothing left, so lines that can be read now are still
// handed out after a stop request. Woken clears failed_, without which fill would refuse to read
// again.
bool KmsgSource::Next(KernelLine& out, std::stop_token stop) {
  if (fd_ < 0) return false;
  for (;;) {
    if (TryNext(out)) return true;
    if (!wait(stop)) return false;
    Woken();
  }
}

bool KmsgSource::TryNext(KernelLine& out) {
  if (fd_ < 0) return false;
  // Gives back the memory of an unusually long line. This must wait until the next call, because
  // the caller's raw view may point into assembled_ until then.
  if (assembled_.capacity() > buf_.size()) std::string().swap(assembled_);
  for (;;) {
    std::string_view line;
    // The buffer is drained before fill runs, since fill overwrites it from the start.
    while (!takeLine(line)) {
      if (!fill()) return false;
    }
    switch (ParseKmsgLine(line, record_)) {
      case KmsgLine::kContinuation:
        continue;
      case KmsgLine::kGarbled:
        log::DEBUG("[klog][kmsg] garbled record skipped:", log::Excerpt(line, 256));
        continue;
      case KmsgLine::kRecord:
        break;
    }
    // Runs before the facility check, so that passed-over user space records also advance the
    // sequence and are not counted as lost.
    noteSequence(record_.sequence);
    if (record_.facility != kKernelFacility) continue;
    // Rounded down only after adding: fractions of 0.7 s and 0.6 s together carry into the next
    // second.
    out.time = floorSeconds(boot_ + std::chrono::microseconds(record_.micros));
    out.message = KmsgMessage(record_.text, message_);
    out.raw = line;
    return true;
  }
}

std::optional<std::chrono::nanoseconds> KmsgSource::LookAgainIn() const {
  // WaitFd is -1 after a failure and for a regular file, so this timeout is what ends the wait
  // when no stop comes.
  if (failed_) return kAfterError;
  if (regular_) return kLookAgain;
  return std::nullopt;
}

// Yields one line without its line end, as a view into buf_ when it was read whole. A line split
// over reads collects in partial_ and moves to assembled_ once its end arrives.
bool KmsgSource::takeLine(std::string_view& line) {
  while (pos_ < len_) {
    const char* start = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t n = nl == nullptr ? avail : static_cast<size_t>(nl - start);
    pos_ += nl == nullptr ? n : n + 1;
    if (skipping_) {
      if (nl != nullptr) skipping_ = false;
      continue;
    }
    if (nl == nullptr || !partial_.empty()) {
      if (partial_.size() + n > kMaxKmsgLine) {
        log::DEBUG("[klog][kmsg] garbled record skipped: a line of more than", kMaxKmsgLine,
                   "bytes");
        partial_.clear();
        // Skipping goes on only if the line's end is still to come; otherwise the next line would
        // be dropped too.
        skipping_ = nl == nullptr;
        continue;
      }
      partial_.append(start, n);
      if (nl == nullptr) continue;
      assembled_.swap(partial_);
      partial_.clear();
      line = assembled_;
      return true;
    }
    line = std::string_view(start, n);
    return true;
  }
  return false;
}

bool KmsgSource::fill() {
  if (failed_) return false;
  for (;;) {
    // Checked before each read, so that the records it brings are timed with the current offset.
    checkClock();
    const ssize_t n = read_(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      overwritten_ = true;  // the next read gives the oldest record still kept
      continue;
    }
    if (n == 0 || errno == EAGAIN) return false;
    log::ERRORF("[klog][kmsg] read %s failed, error:%s\n", path_.c_str(), std::strerror(errno));
    failed_ = true;
    return false;
  }
}

bool KmsgSource::wait(std::stop_token stop) {
  // The eventfd keeps its count, so a stop requested between the check below and poll still makes
  // poll return at once.
  std::stop_callback wakeOnStop(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  pollfd fds[2] = {{wake_, POLLIN, 0}, {WaitFd(), POLLIN, 0}};
  const auto again = LookAgainIn();
  const int timeoutMs =
      again
          ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*again).count())
          : -1;
  for (;;) {
    if (stop.stop_requested()) return false;
    const int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // A timeout counts as a wake-up too: the caller simply tries to read again.
    return !stop.stop_requested();
  }
}

}  // namespace agent::klog
