// System-log line parsing: the kernel's lines with a one- or two-digit day, with and without
// the boot-time stamp, other programs' lines, lines that end at the tag, bad times; syslog times
// in the host's zone (winter and summer offsets) and the year of a time read up to a day before
// it or later.
#include "klog/syslog_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/process_state.h"

namespace agent::klog {
namespace {

// Central European time, so that both offsets of the zone show.
class KlogParseTest : public ::testing::Test {
 protected:
  testsupport::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

constexpr ReadingDate kJune2024{2024, 6};
constexpr int64_t kMar5At10 = 1709629200;   // 2024-03-05 10:00:00 +01:00
constexpr int64_t kMar15At10 = 1710493200;  // 2024-03-15 10:00:00 +01:00

TEST_F(KlogParseTest, KernelLines) {
  struct Case {
    const char* line;
    std::optional<int64_t> time;  // none: not a kernel line
    const char* message;
  };
  const Case cases[] = {
      // One-digit day padded with a blank (k = 7), the stamp cut off.
      {"Mar  5 10:00:00 web1 kernel: [12345.678901] Out of memory: Killed process 42", kMar5At10,
       "Out of memory: Killed process 42"},
      // Two-digit day (k = 6), no stamp: everything after the tag.
      {"Mar 15 10:00:00 web1 kernel: EXT4-fs error (device sda1)", kMar15At10,
       "EXT4-fs error (device sda1)"},
      {"Mar 15 10:00:07 web1 kernel: a  b ", kMar15At10 + 7, "a  b "},  // blanks kept
      {"Mar 15 10:00:00 web1 kernel: [1.5]", kMar15At10, ""},           // only the stamp
      {"Mar 15 10:00:00 web1 kernel: [abc] x", kMar15At10, "[abc] x"},  // not a stamp
      {"Mar 15 10:00:00 web1 kernel: x[7.25]y z", kMar15At10, "z"},     // a stamp inside the word
      {"mar 15 10:00:00 web1 kernel: x", kMar15At10, "x"},
      {"Mar 15 10:00:00 web-frontend-0007.example.com kernel: [99.1] usb 1-1: reset", kMar15At10,
       "usb 1-1: reset"},
      {"Mar 15 10:00:00 web1 kernel:x y", kMar15At10, "y"},  // "kernel" up to the ":"
      {"Mar 15 10:00:00 web1 kernelx: y", std::nullopt, ""},
      {"Mar 15 10:00:00 web1 sshd[99]: Accepted publickey", std::nullopt, ""},
      {"Mar 15 10:00:00 web1 kernel[0]: x", std::nullopt, ""},
      {"Mar 15 10:00:00 web1 kernel:", std::nullopt, ""},  // nothing after the tag
      {"Mar  5 10:00:00 web1 kernel:", std::nullopt, ""},
      {"Mar 15 10:00:00 kernel: x", std::nullopt, ""},  // no host: "x" is the tag
      {"Mar 15 10:00:00 web1", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Foo 15 10:00:00 web1 kernel: x", std::nullopt, ""},
      {"Mar 15 24:00:00 web1 kernel: x", std::nullopt, ""},
      {"Mar 15 10:0:00 web1 kernel: x", std::nullopt, ""},
      {"Mar 32 10:00:00 web1 kernel: x", std::nullopt, ""},
      {"Mar 15 10:00:00x web1 kernel: x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = analysisKlogString(c.line, kJune2024);
    ASSERT_EQ(got.has_value(), c.time.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->timeStamp, *c.time) << c.line;
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->message, c.message) << c.line;
  }
}

TEST_F(KlogParseTest, TimesInTheLocalZoneAndYear) {
  struct Case {
    ReadingDate at;
    const char *month, *day, *clock;
    int64_t want;
  };
  const Case cases[] = {
      {{2024, 6}, "Mar", "5", "10:00:00", kMar5At10},
      {{2024, 12}, "Mar", "5", "10:00:00", kMar5At10},   // any month of the year
      {{2024, 8}, "Jul", "15", "10:00:00", 1721030400},  // summer: +02:00
      {{2025, 1}, "Dec", "31", "23:59:59", 1735685999},  // December read in January: last year
      {{2024, 12, 31}, "Dec", "31", "23:59:59", 1735685999},
      {{2025, 1}, "Jan", "1", "00:00:01", 1735686001},
      {{2025, 2}, "Dec", "31", "23:59:59", 1735685999},  // not only January looks back
  };
  for (const auto& c : cases) {
    auto got = formatTime(c.month, c.day, c.clock, c.at);
    ASSERT_TRUE(got.ok()) << c.month << " " << c.day;
    EXPECT_EQ(got.value(), c.want) << c.month << " " << c.day << " in " << c.at.year;
  }
  EXPECT_FALSE(formatTime("Feb", "30", "10:00:00", kJune2024).ok());
}

// The local Unix seconds of a date and time in the test's zone.
int64_t localUnix(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// A line is placed in the reading's year unless that puts it more than a day after the reading:
// then it is of the year before. A garbled or stale date must not land in the future, where it
// would hold back every newer line until then.
TEST_F(KlogParseTest, AYearThatPutsALineMoreThanADayAheadIsTheYearBefore) {
  const struct {
    ReadingDate at;
    const char *month, *day, *clock;
    int year;
  } cases[] = {
      {{2024, 6, 15, 10, 0, 0}, "Jun", "15", "09:59:59", 2024},
      {{2024, 6, 15, 10, 0, 0}, "Jun", "16", "10:00:00", 2024},  // exactly a day ahead
      {{2024, 6, 15, 10, 0, 0}, "Jun", "16", "10:00:01", 2023},  // a second more
      {{2024, 6, 15, 10, 0, 0}, "Jul", "1", "00:00:00", 2023},   // a later month
      {{2024, 6, 15, 10, 0, 0}, "Dec", "31", "23:59:59", 2023},
      {{2024, 6, 15, 10, 0, 0}, "Jan", "1", "00:00:00", 2024},
      // Across the end of a month.
      {{2024, 6, 30, 23, 30, 0}, "Jul", "1", "12:00:00", 2024},
      {{2024, 6, 30, 23, 30, 0}, "Jul", "1", "23:30:00", 2024},
      {{2024, 6, 30, 23, 30, 0}, "Jul", "1", "23:30:01", 2023},
      {{2024, 11, 30, 23, 0, 0}, "Dec", "1", "22:00:00", 2024},
      {{2024, 11, 30, 23, 0, 0}, "Dec", "1", "23:00:01", 2023},
      // The end of February, with and without a 29th.
      {{2025, 2, 28, 10, 0, 0}, "Mar", "1", "05:00:00", 2025},
      {{2024, 2, 28, 10, 0, 0}, "Feb", "29", "09:00:00", 2024},
      {{2024, 2, 28, 10, 0, 0}, "Mar", "1", "05:00:00", 2023},
      {{2025, 2, 28, 10, 0, 0}, "Feb", "29", "23:00:00", 2024},  // no 29th in 2025
      {{2026, 3, 10, 10, 0, 0}, "Feb", "29", "10:00:00", 2025},  // nor in 2026: 1st of March
      // Across the end of a year.
      {{2024, 12, 31, 12, 0, 0}, "Jan", "1", "06:00:00", 2025},
      {{2024, 12, 31, 12, 0, 0}, "Jan", "1", "12:00:01", 2024},
      {{2024, 12, 31, 12, 0, 0}, "Dec", "31", "11:00:00", 2024},
      {{2025, 1, 1, 0, 30, 0}, "Dec", "31", "23:59:59", 2024},
      {{2025, 1, 31, 0, 0, 0}, "Dec", "1", "00:00:00", 2024},
      {{2025, 3, 15, 8, 0, 0}, "Apr", "2", "08:00:00", 2024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.month) + " " + c.day + " " + c.clock + " read on " +
                 std::to_string(c.at.year) + "-" + std::to_string(c.at.month) + "-" +
                 std::to_string(c.at.day));
    const auto t = parseSyslogTime(c.month, c.day, c.clock);
    ASSERT_TRUE(t);
    const int64_t want = localUnix(c.year, t->month, t->day, t->hour, t->minute, t->second);
    EXPECT_EQ(formatTime(c.month, c.day, c.clock, c.at).value(), want);
    MinuteMemo memo;  // the memo gives the same
    EXPECT_EQ(unixTime(*t, c.at, &memo), want);
    EXPECT_EQ(unixTime(*t, c.at, &memo), want);
  }
}

TEST_F(KlogParseTest, MinuteMemoGivesTheSameTimes) {
  // The same lines read with and without the memo, across a change of offset.
  MinuteMemo memo;
  for (const char* clock : {"01:59:59", "01:59:00", "02:00:00", "03:00:01", "03:00:59"}) {
    for (const char* day : {"31", "30"}) {
      EXPECT_EQ(formatTime("Mar", day, clock, kJune2024, &memo).value(),
                formatTime("Mar", day, clock, kJune2024).value())
          << day << " " << clock;
    }
  }
  EXPECT_EQ(formatTime("Mar", "15", "10:00:00", kJune2024, &memo).value(), kMar15At10);
  EXPECT_EQ(formatTime("Mar", "15", "10:00:09", kJune2024, &memo).value(), kMar15At10 + 9);
}

TEST(ReadingDateOf, LocalDateAndTime) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 30;
  local.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(ReadingDateOf(t), (ReadingDate{2024, 1, 1, 0, 0, 30}));
  EXPECT_EQ(ReadingDateOf(t - std::chrono::seconds(31)), (ReadingDate{2023, 12, 31, 23, 59, 59}));
}

}  // namespace
}  // namespace agent::klog
