// Process-wide settings that tests read or change while other threads of the test binary (the
// log writer, a library's threads) may run: the file-creation mask and the time zone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace agent::testsupport {

// The process's file-creation mask, read from /proc/self/status: umask(2) can only read it by
// setting it, which would change the mode of a file another thread creates meanwhile.
mode_t CurrentUmask();

// Sets the process's time zone (TZ) while it lives, then puts the previous one back. The binary
// gets a TZ variable before main (the host's zone, ":/etc/localtime", when none was set), so
// that setting it later only replaces a value and never moves the environment that another
// thread's localtime_r may be reading.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
};

}  // namespace agent::testsupport
