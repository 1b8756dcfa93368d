// Which mappings count as code, and dropping them leaves a working process.
#include "sys/code_pages.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::sys {
namespace {

// Gives CodeRanges a made-up maps text and checks which mappings it picks, then calls
// DropResidentCode on the running test and shows that its own and library functions still work.
TEST(CodePages, OnlyReadOnlyExecutableFileMappings) {
  const std::string maps =
      "00400000-00b6c000 r-xp 00000000 08:01 123 /opt/agent/bin/agent\n"
      "00b6c000-00c00000 r--p 0076c000 08:01 123 /opt/agent/bin/agent\n"
      "00c00000-00c10000 rw-p 00800000 08:01 123 /opt/agent/bin/agent\n"
      "01e00000-01f00000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000100000 r-xp 00000000 00:00 0 \n"
      "7f0000200000-7f0000300000 rwxp 00000000 08:01 9 /tmp/jit\n"
      "7f1000000000-7f1000180000 r-xp 00028000 08:01 77 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n"
      "garbage line\n"
      "0000zz00-00001000 r-xp 00000000 08:01 5 /bad/start\n"
      "00002000-00001000 r-xp 00000000 08:01 5 /bad/order\n";
  // Only the agent's first mapping and libc's remain, the latter in spite of its non-zero file
  // offset. The others are not executable, are writable, have no file behind them, cannot be
  // parsed, or, like 2000-1000, end before they start.
  const auto got = CodeRanges(maps);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 0x400000u);
  EXPECT_EQ(got[0].end, 0xb6c000u);
  EXPECT_EQ(got[1].start, 0x7f1000000000u);
  EXPECT_EQ(got[1].end, 0x7f1000180000u);
}

int twice(int v) { return v * 2; }

TEST(CodePages, DroppedCodeStillRuns) {
  EXPECT_GT(DropResidentCode(), 0);  // at least this test program's own code
  EXPECT_EQ(twice(21), 42);
  EXPECT_EQ(std::to_string(7), "7");  // and its libraries'
}

}  // namespace
}  // namespace agent::sys
