// Line header formatting with a per-thread cache of the current second's date and time.
#include "log/line.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace agent::log {

std::string_view LevelTag(int level) {
  static constexpr std::string_view kTags[] = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                               "[ERROR]", "[PANIC]", "[FATAL]"};
  // The range check keeps the index inside the seven tags; any other level shares the empty tag of
  // level 0.
  return level >= 0 && level <= 6 ? kTags[level] : kTags[0];
}

int LevelFromString(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return 1;
  if (name == "INFO" || name == "info") return 2;
  if (name == "WARN" || name == "warn") return 3;
  if (name == "ERROR" || name == "error") return 4;
  return 2;
}

void AppendLine(std::string& out, base::Clock::TimePoint t, int level, std::string_view message) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {  // before the epoch: keep the second floor-rounded
    // duration_cast rounds towards zero, so a time 0.25 s before the epoch arrives as 0 s and
    // -250000 us and leaves as -1 s and 750000 us.
    secs -= seconds(1);
    micros += 1'000'000;
  }
  // localtime_r is the costly part; one call per second per thread is enough.
  thread_local std::time_t cachedSec = -1;
  // Holds everything up to and including the dot before the microseconds, which is the part of the
  // header that stays the same within a second.
  thread_local char cached[40];
  thread_local int cachedLen = 0;
  const std::time_t s = static_cast<std::time_t>(secs.count());
  if (s != cachedSec) {
    std::tm tm{};
    localtime_r(&s, &tm);
    cachedLen =
        std::snprintf(cached, sizeof cached, "[%d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSec = s;
  }
  char us[16];
  // to_chars writes no terminating zero, so the digits are delimited by end. micros is below
  // 1000000 here, so six digits at most.
  const auto end = std::to_chars(us, us + sizeof us, micros).ptr;
  const std::string_view tag = LevelTag(level);
  // The 2 is for "] " and the final 1 for a newline, so the appends below need no further growth.
  out.reserve(out.size() + cachedLen + (end - us) + 2 + tag.size() + message.size() + 1);
  out.append(cached, cachedLen).append(us, end).append("] ").append(tag).append(message);
  if (!message.empty() && message.back() != '\n') out += '\n';
}

}  // namespace agent::log
