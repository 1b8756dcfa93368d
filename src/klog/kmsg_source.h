// The kernel's record device (/dev/kmsg) as a source of kernel lines: every record in the
// kernel's buffer from the oldest on, then each new one as it is written. Records of user space
// (facility 1 and above) are passed over; a record's time is its microseconds since boot plus
// the boot time (wall clock minus monotonic clock, taken at start and again whenever the wall
// clock has been stepped).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "klog/kmsg_record.h"
#include "klog/source.h"

namespace agent::klog {

inline constexpr char kKmsgPath[] = "/dev/kmsg";
// A wall clock found this far from where the boot time puts it has been stepped.
inline constexpr std::chrono::seconds kClockStep{1};
// The longest line kept; a longer one (never from the device, whose records are at most a few
// KiB) is skipped as garbled.
inline constexpr size_t kMaxKmsgLine = 64 * 1024;

class KmsgSource final : public Source {
 public:
  // What ::read does; the device answers one record per call, and EPIPE when records were
  // overwritten since the last one read. Tests put a script in its place.
  using ReadFn = std::function<ssize_t(int fd, char* buf, size_t size)>;

  // path: the device, or for tests a FIFO or regular file holding records one per line (a FIFO
  // is opened for writing too, so it never ends; a file is looked at again every 200 ms at its
  // end).
  KmsgSource(std::string path, base::Clock& clock, ReadFn read = nullptr);
  ~KmsgSource() override;
  KmsgSource(const KmsgSource&) = delete;
  KmsgSource& operator=(const KmsgSource&) = delete;

  std::string Describe() const override { return "records " + path_; }
  base::Status Start() override;
  bool Next(KernelLine& line, std::stop_token stop) override;
  bool TryNext(KernelLine& line) override;
  // The device (or a FIFO); none for a file, which is always readable, or after a failed read.
  int WaitFd() const override { return regular_ || failed_ ? -1 : fd_; }
  std::optional<std::chrono::nanoseconds> LookAgainIn() const override;
  void Woken() override { failed_ = false; }

  // Sequence numbers lost to overwriting so far (counted at the first record after EPIPE).
  uint64_t Lost() const { return lost_; }

 private:
  bool takeLine(std::string_view& line);
  // Reads more without waiting; false when there is nothing now (or the read failed).
  bool fill();
  // Waits as TryNext's caller would; false on stop.
  bool wait(std::stop_token stop);
  void checkClock();
  void noteSequence(uint64_t sequence);

  const std::string path_;
  base::Clock& clock_;
  ReadFn read_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd written when stop is requested during a wait
  bool regular_ = false;
  bool failed_ = false;  // the last read failed: looked at again a while later
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;  // unread bytes of buf_
  std::string partial_;       // a line whose end has not been read yet
  bool skipping_ = false;     // the rest of an over-long line is being dropped
  std::string assembled_;     // the last line when it was not read in one piece
  KmsgRecord record_;
  std::string message_;           // a message whose escapes were decoded
  base::Clock::Duration boot_{};  // wall minus monotonic
  bool overwritten_ = false;      // EPIPE seen; the gap is counted at the next record
  bool haveSequence_ = false;
  uint64_t lastSequence_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace agent::klog
