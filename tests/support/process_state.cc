// The file-creation mask and the time zone of a test binary.
#include "support/process_state.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "support/files.h"

namespace agent::testsupport {
namespace {

// Runs before main, while the binary has one thread.
const bool kZoneVariablePresent = [] {
  if (::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  return true;
}();

}  // namespace

mode_t CurrentUmask() {
  for (const std::string& line : SplitLines(ReadFile("/proc/self/status"))) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  (void)kZoneVariablePresent;
  const char* old = ::getenv("TZ");
  saved_ = old != nullptr ? old : ":/etc/localtime";
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  ::setenv("TZ", saved_.c_str(), 1);
  ::tzset();
}

}  // namespace agent::testsupport
