// System-log line parsing.
#include "klog/syslog_line.h"

#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <string>

namespace agent::klog {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr int kDaysIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int monthOf(std::string_view m) {
  if (m.size() != 3) return 0;
  const char lower[3] = {lowerAscii(m[0]), lowerAscii(m[1]), lowerAscii(m[2])};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(lower, 3) == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int year, int month) {
  if (month == 2) return isLeap(year) ? 29 : 28;
  return (month >= 1 && month <= 12) ? kDaysIn[month - 1] : 31;
}

// A time of the year as one number that orders like the time itself.
int64_t yearClock(int month, int day, int hour, int minute, int second) {
  return ((((int64_t{month} * 32 + day) * 24 + hour) * 60 + minute) * 60) + second;
}

// The year of t read at `at`: the latest that places t no later than one day after `at`.
int yearOf(const SyslogTime& t, const ReadingDate& at) {
  int year = at.year, month = at.month, day = at.day + 1;
  if (day > daysIn(year, month)) {
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  const int64_t latest = yearClock(month, day, at.hour, at.minute, at.second);
  if (yearClock(t.month, t.day, t.hour, t.minute, t.second) > latest) --year;
  // A 29th of February is of a leap year: in another it would be read as the 1st of March.
  if (t.month == 2 && t.day == 29 && !isLeap(year)) --year;
  return year;
}

// A number of min..max digits; false for anything else.
bool number(std::string_view s, size_t minDigits, size_t maxDigits, int& out) {
  if (s.size() < minDigits || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

static_assert(std::endian::native == std::endian::little, "findBlank reads words little-endian");

// The first blank in [p, end), or end. Eight bytes at a time: most words of a syslog line are
// shorter than that, the host name often longer.
inline __attribute__((always_inline)) const char* findBlank(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    const uint64_t x = chunk ^ (kOnes * ' ');  // a blank becomes a zero byte
    // Bytes after a zero byte may be flagged too, but the lowest flag is the first zero byte
    // (the first in memory on a little-endian host).
    const uint64_t zero = (x - kOnes) & ~x & kHighs;
    if (zero != 0) return p + (std::countr_zero(zero) >> 3);
    p += 8;
  }
  while (p != end && *p != ' ') ++p;
  return p;
}

// Whether w holds "[", digits, ".", digits, "]" somewhere.
bool hasBootStamp(std::string_view w) {
  for (size_t i = w.find('['); i != std::string_view::npos; i = w.find('[', i + 1)) {
    size_t j = i + 1;
    const size_t intStart = j;
    while (j < w.size() && isDigit(w[j])) ++j;
    if (j == intStart || j >= w.size() || w[j] != '.') continue;
    const size_t fracStart = ++j;
    while (j < w.size() && isDigit(w[j])) ++j;
    if (j > fracStart && j < w.size() && w[j] == ']') return true;
  }
  return false;
}

}  // namespace

ReadingDate ReadingDateOf(base::Clock::TimePoint now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::optional<SyslogTime> parseSyslogTime(std::string_view month, std::string_view day,
                                          std::string_view clock) {
  SyslogTime t;
  t.month = monthOf(month);
  if (!day.empty() && day.front() == ' ') day.remove_prefix(1);
  // "h:mm:ss" or "hh:mm:ss".
  const size_t h = clock.size() - 6;
  if (t.month == 0 || !number(day, 1, 2, t.day) || t.day < 1 || t.day > kDaysIn[t.month - 1] ||
      (clock.size() != 7 && clock.size() != 8) || clock[h] != ':' || clock[h + 3] != ':' ||
      !number(clock.substr(0, h), 1, 2, t.hour) || t.hour > 23 ||
      !number(clock.substr(h + 1, 2), 2, 2, t.minute) || t.minute > 59 ||
      !number(clock.substr(h + 4, 2), 2, 2, t.second) || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

std::optional<int64_t> unixTime(const SyslogTime& t, ReadingDate at, MinuteMemo* memo) {
  const int year = yearOf(t, at);
  if (memo && memo->year == year && memo->Holds(t)) return memo->start + t.second;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_isdst = -1;  // whatever offset is in force then
  const std::time_t start = std::mktime(&local);
  if (start == static_cast<std::time_t>(-1)) return std::nullopt;
  if (memo) *memo = {year, t.month, t.day, t.hour, t.minute, static_cast<int64_t>(start)};
  return static_cast<int64_t>(start) + t.second;
}

base::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                 std::string_view clock, ReadingDate at, MinuteMemo* memo) {
  const auto t = parseSyslogTime(month, day, clock);
  const auto unix = t ? unixTime(*t, at, memo) : std::nullopt;
  if (!unix) {
    return base::Status::Error("cannot parse syslog time \"" + std::string(month) + " " +
                               std::string(day) + " " + std::string(clock) + "\"");
  }
  return *unix;
}

std::optional<KlogFields> splitKlogString(std::string_view line) {
  // The words are split at every blank (two blanks in a row give an empty word) and taken one
  // by one as far as they are needed: most lines are told apart by their tag word.
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* p = begin;
  bool atEnd = false;
  auto next = [&](std::string_view& word) {
    if (atEnd) return false;
    const char* w = p;
    p = findBlank(p, end);
    word = std::string_view(w, static_cast<size_t>(p - w));
    if (p == end) {
      atEnd = true;
    } else {
      ++p;
    }
    return true;
  };
  // Words: month, day (after an empty word when the day has one digit: k = 7, else k = 6),
  // clock, host, tag, then the first word of the message.
  std::string_view month, second, day, clock, host, tag, first;
  if (!next(month) || !next(second)) return std::nullopt;
  if (second.empty()) {
    if (!next(day)) return std::nullopt;
  } else {
    day = second;
  }
  if (!next(clock) || !next(host) || !next(tag)) return std::nullopt;  // fewer than six words
  // The tag word up to its first ":" must be "kernel".
  if (tag.substr(0, 6) != "kernel" || (tag.size() > 6 && tag[6] != ':')) return std::nullopt;
  const char* const afterTag = p;
  if (!next(first)) return std::nullopt;  // nothing after the tag word
  KlogFields f{month, day, clock, {}};
  if (hasBootStamp(first)) {
    f.message = atEnd ? std::string_view() : std::string_view(p, static_cast<size_t>(end - p));
  } else {
    f.message = std::string_view(afterTag, static_cast<size_t>(end - afterTag));
  }
  return f;
}

std::optional<KlogInfo> analysisKlogString(std::string_view line, ReadingDate at,
                                           MinuteMemo* memo) {
  const auto fields = splitKlogString(line);
  if (!fields) return std::nullopt;
  auto time = formatTime(fields->month, fields->day, fields->clock, at, memo);
  if (!time.ok()) return std::nullopt;
  return KlogInfo{time.value(), "kernel", fields->message};
}

bool SyslogLineReader::Read(std::string_view line, KernelLine& out) {
  // analysisKlogString in two steps, so that only the kernel's lines ask for the date.
  const auto fields = splitKlogString(line);
  if (!fields) return false;
  const auto syslogTime = parseSyslogTime(fields->month, fields->day, fields->clock);
  if (!syslogTime) return false;
  if (!memo_.Holds(*syslogTime)) date_ = ReadingDateOf(clock_.Now());
  const auto time = unixTime(*syslogTime, date_, &memo_);
  if (!time) return false;
  out.time = *time;
  out.message = fields->message;
  out.raw = line;
  return true;
}

}  // namespace agent::klog
