// Log file names: prefix, local date and index, and the index a rotator starts with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace agent::log {

// A local calendar day.
struct LocalDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  bool operator==(const LocalDate&) const = default;
};

// The local (host time zone) date of t.
LocalDate LocalDateOf(base::Clock::TimePoint t);

// "dir/prefixYYYYMMDDidxsuffix", the index written right after the date:
// LogName("log", "agent", ".log", 12, {2024, 1, 2}) is "log/agent2024010212.log".
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const LocalDate& day);
// "dir/prefixYYYYMMDD": what every file of that day begins with.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const LocalDate& day);

// The index in a file name. A non-empty dir must occur in name ("invalid log filename"); dir and
// one separator are cut from the front, and the rest is searched with the pattern
// prefix + "[0-9]{8}(.*)" + suffix (prefix and suffix taken as pattern text). The group must be a
// decimal 32-bit number; no match gives "parse idx failed: invalid format".
base::Result<int> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                           std::string_view suffix);

// The index to continue with on `day`: among the files named TodayLogPrefix(...) + anything that
// can be opened, the one modified last (on equal times the later name); its ParseIdx (0 when
// that fails), plus one when it is larger than sizeBytes. 0 when there is no file of that day.
int64_t StartIdx(std::string_view dir, std::string_view prefix, std::string_view suffix,
                 int64_t sizeBytes, const LocalDate& day);

}  // namespace agent::log
