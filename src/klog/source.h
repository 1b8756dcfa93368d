// Where the kernel-log watcher gets the kernel's lines from: the system log file or the kernel's
// record device, behind one small interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::klog {

// One kernel line as a source hands it over; the texts stay valid until the next call.
struct KernelLine {
  int64_t time = 0;          // Unix seconds
  std::string_view message;  // the kernel's text, what the rules are matched against
  std::string_view raw;      // the whole line or record, for the log
};

class Source {
 public:
  virtual ~Source() = default;
  // What is followed, for the log: its kind and path.
  virtual std::string Describe() const = 0;
  // Sets the source up; an error means it cannot be followed at all.
  virtual base::Status Start() = 0;
  // Waits for the next kernel line; lines of other programs are passed over. False when stop
  // was requested (or Start did not succeed).
  virtual bool Next(KernelLine& line, std::stop_token stop) = 0;

  // The same without waiting, for a caller on an event loop: the next kernel line if one is
  // there now. When there is none, wait until WaitFd() is readable (-1: no descriptor) or
  // LookAgainIn() has passed (none: the descriptor alone), whichever comes first, then call
  // Woken() and try again.
  virtual bool TryNext(KernelLine& line) = 0;
  virtual int WaitFd() const = 0;
  virtual std::optional<std::chrono::nanoseconds> LookAgainIn() const = 0;
  virtual void Woken() = 0;
};

}  // namespace agent::klog
