// /proc/diskstats: the kernel-release rule for its column count, and the parsing of a reading.
#include "sys/diskstats.h"

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

// A line of n words for device dev whose reads-completed column is reads.
std::string line(const std::string& dev, size_t n, const std::string& reads = "5") {
  std::string s = "   8       0 " + dev + " " + reads;
  // Words 0 to 3 are already in place, so each word added here equals its own zero-based column:
  // with n = 18 the line ends in 17.
  for (size_t i = 4; i < n; ++i) s += " " + std::to_string(i);
  return s + "\n";
}

TEST(KernelRelease, ColumnCountPerKernel) {
  struct Case {
    const char* release;
    // The pairs 4.17/4.18 and 5.4/5.5 sit on either side of each change in the count.
    size_t accepted;  // 0: no release parses, nothing is accepted
  } cases[] = {
      {"2.6.32-754.el6.x86_64", 14},
      {"3.10.0-1160.el7.x86_64", 14},
      {"4.17.2", 14},
      {"4.18.0-348.el8.x86_64", 18},
      {"5.4.0-42-generic", 18},
      {"5.5.1", 20},
      {"6.18.44-fc-v1607", 20},
      {"5", 0},
      {"x.10", 0},
      {"5.y", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // An accepted of 0 equals none of these counts, so a release that does not parse must be
    // refused for all three.
    for (size_t n : {14, 18, 20}) {
      EXPECT_EQ(CheckKernelRelease(c.release, n), n == c.accepted) << c.release << " " << n;
    }
  }
  auto v = GeneKernelVersion("3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, 3);
  EXPECT_EQ(v->Minor, 10);
  EXPECT_EQ(GeneKernelVersion("5").error(), "InValid kernel version: 5");
  EXPECT_EQ(GeneKernelVersion("5.y").error(), "parse minor version: y failed, err: invalid syntax");
}

TEST(ParseDiskStats, KernelFormatUnreadDevicesAndColumns) {
  const auto ts = base::Clock::TimePoint(std::chrono::seconds(1'700'000'000));
  // Each release picks its own device by word count alone. sdd has the 18 words that 5.4 accepts,
  // so only its zero reads keep it out.
  const std::string text = "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" +
                           line("sda", 18) + line("sdb", 20) + line("sdc", 14) +
                           line("sdd", 18, "0") + "   8  1 sd\n";  // too short
  auto on54 = ParseDiskStats(text, "5.4.0-42-generic", ts);
  ASSERT_TRUE(on54.ok()) << on54.error();
  ASSERT_EQ(on54->size(), 1u);
  const DiskStats& sda = (*on54)[0];
  EXPECT_EQ(sda.Device, "sda");
  EXPECT_EQ(sda.Minor, 0);
  EXPECT_EQ(sda.ReadRequests, 5u);
  // The values from here on are column numbers: merged reads come from column 4, written sectors
  // from 9, weighted time from 13.
  EXPECT_EQ(sda.ReadMerged, 4u);
  EXPECT_EQ(sda.WriteSectors, 9u);
  EXPECT_EQ(sda.MsecWeightedTotal, 13u);
  EXPECT_EQ(sda.TS, ts);

  auto on6 = ParseDiskStats(text, "6.1.0", ts);
  ASSERT_EQ(on6->size(), 1u);
  EXPECT_EQ((*on6)[0].Device, "sdb");
  auto on310 = ParseDiskStats(text, "3.10.0", ts);
  ASSERT_EQ(on310->size(), 1u);
  EXPECT_EQ((*on310)[0].Device, "sdc");
  // A release that does not parse matches no line, which gives an empty list.
  EXPECT_TRUE(ParseDiskStats(text, "unknown", ts)->empty());
}

TEST(ParseDiskStats, AMalformedNumberFailsTheReading) {
  std::string bad = line("sda", 20);
  // Column 7 becomes "7x" while the line keeps its 20 words, so it passes the column check and
  // fails on the number. The valid sdb line before it does not save the reading.
  bad.replace(bad.find(" 7 "), 3, " 7x ");
  EXPECT_FALSE(ParseDiskStats(line("sdb", 20) + bad, "6.1.0", {}).ok());
}

}  // namespace
}  // namespace agent::sys
