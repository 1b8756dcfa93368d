// /proc/loadavg and /proc/meminfo parsing: tables of text and what it must give.
#include <gtest/gtest.h>

#include "sys/loadavg.h"
#include "sys/meminfo.h"

namespace agent::sys {
namespace {

// Literal text goes through the two parsers and the results are compared as whole values, so the
// host's own /proc plays no part. The load parser either gives three averages or fails, while the
// memory parser skips lines it cannot use and still returns a result.
TEST(ParseLoadAvg, ThreeAveragesOrTheFirstBadWord) {
  struct Case {
    const char* text;
    bool ok;
    Loadavg want;
  } cases[] = {
      {"0.30 1.20 1.32 1/116 28657", true, {0.30, 1.20, 1.32}},
      {"12.5 7 0", true, {12.5, 7, 0}},
      {"0.30 1.2", false, {}},             // truncated
      {"0.30 x 1.32 1/116 1", false, {}},  // garbled
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseLoadAvg(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // The wanted value of a failing case is only a filler and is not compared.
    if (c.ok && got.ok()) {
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
}

TEST(ParseMemInfo, WantedKeysOfThreeWordLinesOnly) {
  const Mem got = ParseMemInfo(
      "MemTotal:       16000 kB\n"
      "MemFree:         4000 kB\n"
      "MemAvailable:    9000 kB\n"
      "Buffers:          500 kB\n"
      "Cached:          2000\n"  // two words: ignored though wanted
      "SwapCached:       100 kB\n"
      "SwapTotal:       8000 kB\n"
      "SwapFree:        x kB\n"  // does not parse: skipped
      "Hugepagesize:    2048 kB");
  // Cached is left at its default, because its line lacks the unit word.
  Mem want;
  want.MemTotal = 16000;
  want.MemFree = 4000;
  want.MemAvailable = 9000;
  want.Buffers = 500;
  want.SwapTotal = 8000;
  // Used swap is total less free. The free figure did not parse and counts as 0, so 8000 - 0 =
  // 8000; below, 10 - 4 = 6.
  want.SwapUsed = 8000;
  EXPECT_EQ(got, want);
  EXPECT_EQ(ParseMemInfo("SwapTotal: 10 kB\nSwapFree: 4 kB\n").SwapUsed, 6u);
  EXPECT_EQ(ParseMemInfo("").MemTotal, 0u);
}

}  // namespace
}  // namespace agent::sys
