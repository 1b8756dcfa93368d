// Line format, newline rule and level names.
#include "log/line.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>

namespace agent::log {
namespace {

using namespace std::chrono;

// A local time as a clock time point.
base::Clock::TimePoint Local(int y, int mo, int d, int h, int mi, int s, int64_t us) {
  std::tm tm{};
  // The tm fields count years from 1900 and months from 0, so January 2024 is stored as year 124,
  // month 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out whether daylight saving applies on that date. With 0, a
  // summer time in a zone that has it could come back an hour off, and the expected header would
  // not match.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, the same zone the log header is expected in. The
  // microseconds are added afterwards because time_t is taken here in whole seconds.
  return system_clock::from_time_t(std::mktime(&tm)) + microseconds(us);
}

TEST(AppendLine, HeaderTagAndMessage) {
  std::string out;
  AppendLine(out, Local(2024, 1, 2, 15, 4, 5, 123456), 2, "[main] logger init succeed");
  EXPECT_EQ(out, "[2024-01-02 15:04:05.123456] [INFO][main] logger init succeed\n");
}

// The fraction is the bare microsecond count, not padded to six digits: 5 µs prints as ".5" and
// 1000 µs as ".1000", so it must not be read as a decimal fraction.
TEST(AppendLine, MicrosecondsWithoutLeadingZeros) {
  struct Case {
    int64_t us;
    std::string want;
  } cases[] = {{5, ".5]"}, {0, ".0]"}, {50, ".50]"}, {1000, ".1000]"}, {999999, ".999999]"}};
  for (const auto& c : cases) {
    std::string out;
    AppendLine(out, Local(2024, 3, 9, 1, 2, 3, c.us), 3, "x");
    EXPECT_EQ(out, "[2024-03-09 01:02:03" + c.want + " [WARN]x\n");
  }
}

TEST(AppendLine, NewlineRule) {
  struct Case {
    std::string message, wantTail;
  } cases[] = {
      {"plain", "[ERROR]plain\n"},
      {"ends with newline\n", "[ERROR]ends with newline\n"},
      {"two\n\n", "[ERROR]two\n\n"},
      {"", "[ERROR]"},  // an empty message gets no newline
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLine(out, system_clock::now(), 4, c.message);
    EXPECT_TRUE(out.ends_with("] " + c.wantTail)) << out;
    // The real clock gives an unknown fraction, so the pattern accepts a lone 0 or one to six
    // digits that do not begin with 0.
    EXPECT_TRUE(RE2::PartialMatch(
        out, R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.(0|[1-9]\d{0,5})\] \[ERROR\])"))
        << out;
  }
}

TEST(AppendLine, CachedSecondFollowsTheClock) {
  // Two times in different seconds formatted back to back on one thread.
  std::string a, b;
  // The two times are only 2 µs apart but cross midnight, so second, minute, hour and date text
  // must change together; a header kept from the first call would show the wrong day.
  AppendLine(a, Local(2024, 1, 2, 23, 59, 59, 999999), 1, "a");
  AppendLine(b, Local(2024, 1, 3, 0, 0, 0, 1), 1, "b");
  EXPECT_EQ(a, "[2024-01-02 23:59:59.999999] [DEBUG]a\n");
  EXPECT_EQ(b, "[2024-01-03 00:00:00.1] [DEBUG]b\n");
}

// An unknown name is not an error: it falls back to 2, INFO.
TEST(LevelFromString, OnlyExactUpperOrLowerNames) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {{"DEBUG", 1}, {"debug", 1}, {"INFO", 2},    {"info", 2},  {"WARN", 3},
               {"warn", 3},  {"ERROR", 4}, {"error", 4},   {"Warn", 2},  {"Debug", 2},
               {"eRROR", 2}, {"", 2},      {"WARNING", 2}, {"FATAL", 2}, {" INFO", 2}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromString(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace agent::log
