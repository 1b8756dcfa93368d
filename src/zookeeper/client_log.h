// Sends the ZooKeeper client library's own diagnostics to the plain standard-error logger.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace agent::zookeeper {

// Lets a text through once per window: a client retrying an unreachable ensemble repeats the
// same failure many times a second. Thread-safe.
class RepeatFilter {
 public:
  explicit RepeatFilter(base::Clock& clock = base::SystemClock(),
                        std::chrono::seconds window = std::chrono::seconds(10))
      : clock_(clock), window_(window) {}
  // True when text was not let through within the last window.
  bool FirstInWindow(const std::string& text);

 private:
  base::Clock& clock_;
  const std::chrono::seconds window_;
  std::mutex mu_;  // guards recent_
  std::map<std::string, base::Clock::SteadyPoint> recent_;
};

// Sets the client's level once (warnings and errors; its per-session environment dump is
// skipped). Safe to call repeatedly.
void RouteClientLog();
// Log callback handed to every session: drops the client's own time stamp, keeps its level and
// source tag, and writes one plain line unless the process-wide filter held it back.
void ClientLogLine(const char* message);
// The same through the given filter.
void ClientLogLine(const char* message, RepeatFilter& filter);

}  // namespace agent::zookeeper
