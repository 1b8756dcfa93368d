// Parsing of system-log lines: which are the kernel's, their time (syslog writes no year) and
// their message. Pure functions over text; the watcher feeds them the followed file's lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "klog/source.h"

namespace agent::klog {

// A kernel line of the system log.
struct KlogInfo {
  int64_t timeStamp = 0;      // Unix seconds of the line's syslog time
  std::string_view facility;  // "kernel"
  std::string_view message;   // the kernel's text; points into the parsed line
};

// The local date and time at which a line is read. A syslog time has no year: it gets the year
// that places it at most one day after this moment (see unixTime).
struct ReadingDate {
  int year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  bool operator==(const ReadingDate&) const = default;
};
ReadingDate ReadingDateOf(base::Clock::TimePoint now);

// A syslog time as written: no year.
struct SyslogTime {
  int month = 0;  // 1..12
  int day = 0, hour = 0, minute = 0, second = 0;
};

// Remembers the last minute converted, so that a run of lines of one minute costs one time-zone
// conversion. One per reading task; not thread-safe.
struct MinuteMemo {
  int year = -1, month = 0, day = 0, hour = 0, minute = 0;
  int64_t start = 0;  // Unix seconds of that minute's first second
  // Whether t falls in the minute remembered (of whatever year).
  bool Holds(const SyslogTime& t) const {
    return year >= 0 && month == t.month && day == t.day && hour == t.hour && minute == t.minute;
  }
};

// The parts of a syslog time: month ("Mar": an English three-letter abbreviation, in any
// case), day (one or two digits, a leading blank allowed) and clock ("hh:mm:ss", 24-hour, the
// hour of one or two digits). Nothing for any other text.
std::optional<SyslogTime> parseSyslogTime(std::string_view month, std::string_view day,
                                          std::string_view clock);
// The Unix seconds of t as wall-clock time in the host's time zone, in the year of `at`, or of
// the year before when that would place t more than one day (of the calendar) after `at`: a
// line is never much younger than its reading, so a December line read in January, or a line of
// a later month than the reading's, was written last year. A line up to a day ahead keeps the
// reading's year (clocks of the writer and the reader may differ a little), and one read on the
// last day of a year may be of the next. Nothing when the time cannot be represented.
std::optional<int64_t> unixTime(const SyslogTime& t, ReadingDate at, MinuteMemo* memo = nullptr);

// parseSyslogTime and unixTime in one: fails on text that is no syslog time.
base::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                 std::string_view clock, ReadingDate at,
                                 MinuteMemo* memo = nullptr);

// The words of a kernel line before its time is read: the three of the syslog time and the
// message. All point into the split line.
struct KlogFields {
  std::string_view month, day, clock;
  std::string_view message;
};

// The first step of analysisKlogString, everything but the time: the fields of a kernel line,
// or nothing when line is not one.
std::optional<KlogFields> splitKlogString(std::string_view line);

// The kernel line in line, or nothing when line is not one: the words are split at single
// blanks (a one-digit day padded with a blank leaves an empty second word and shifts the rest by
// one); the tag word after the host must read "kernel" up to its first ":"; the time must parse;
// a word must follow the tag. The message is the rest of the line after the tag word, or after
// the kernel's bracketed boot-time stamp ("[12345.678901]") when that comes first.
std::optional<KlogInfo> analysisKlogString(std::string_view line, ReadingDate at,
                                           MinuteMemo* memo = nullptr);

// Reads system-log lines as the watcher does: the kernel's lines, with their syslog times in the
// local year of a reading date taken from clock again whenever the lines move on to another
// minute (lines of one minute come within about a minute of each other, so the date is never
// older than that). Not thread-safe: one per reading task.
class SyslogLineReader {
 public:
  explicit SyslogLineReader(base::Clock& clock) : clock_(clock) {}
  // The kernel line in line (message and raw point into it); false when it is none.
  bool Read(std::string_view line, KernelLine& out);

 private:
  base::Clock& clock_;
  ReadingDate date_;
  MinuteMemo memo_;
};

}  // namespace agent::klog
