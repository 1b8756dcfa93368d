// /proc/net/dev parsing, interface prefixes, the link-speed scaling and the speed files.
#include "sys/net_dev.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace agent::sys {
namespace {

// Interface counters are checked from text to totals to link utilisation. ParseNetDev picks
// interfaces by prefix and adds up received and sent figures, ApplySpeed turns bytes into
// percentages, and NetIfs does both from files under a root directory. This table serves the
// parser directly and is also written out as the proc/net/dev of a temporary root. Bad input has
// two outcomes: a line with too few counters is passed over, but a counter that cannot be read
// fails the whole reading.
constexpr char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:  500  10 0 0 0 0 0 0  500  10 0 0 0 0 0 0\n"
    "  eth0: 1000  20 1 2 3 4 5 6 2000  30 7 8 9 10 11 12\n"
    "docker0:  700   7 0 0 0 0 0 0  800   8 0 0 0 0 0 0\n"
    "bond0.100: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    "  eth1:  999   0 5 5 0 0 0 0  999   0 0 0 0 0 0 0\n"  // never carried a packet
    "  eth2: 1 2 3\n";                                     // not 16 counters

std::vector<std::string> names(const std::vector<NetIf>& l) {
  std::vector<std::string> out;
  for (const auto& n : l) out.push_back(n.Iface);
  return out;
}

TEST(ParseNetDev, PrefixesAndInterfacesThatNeverCarriedAPacket) {
  auto eb = ParseNetDev(kNetDev, {"eth", "bond"});
  ASSERT_TRUE(eb.ok()) << eb.error();
  // The prefixes shut out lo and docker0. eth1 and eth2 do match "eth" but are dropped, for having
  // no packets in either direction and for having too few counters.
  EXPECT_EQ(names(eb.value()), (std::vector<std::string>{"eth0", "bond0.100"}));
  const NetIf& eth0 = eb.value()[0];
  EXPECT_EQ(eth0.InBytes, 1000);
  EXPECT_EQ(eth0.InMulticast, 6);
  EXPECT_EQ(eth0.OutPackages, 30);
  EXPECT_EQ(eth0.OutCompressed, 12);
  // Totals add the two directions: 1000 + 2000 bytes, 20 + 30 packets, 1 + 7 errors, 2 + 8 drops.
  EXPECT_EQ(eth0.TotalBytes, 3000);
  EXPECT_EQ(eth0.TotalPackages, 50);
  EXPECT_EQ(eth0.TotalErrors, 8);
  EXPECT_EQ(eth0.TotalDropped, 10);

  // An empty prefix list admits all names, yet eth1 and eth2 are still left out.
  auto all = ParseNetDev(kNetDev, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(all.value()), (std::vector<std::string>{"lo", "eth0", "docker0", "bond0.100"}));
}

TEST(ParseNetDev, GarbledCounterFailsTheReading) {
  auto got = ParseNetDev("  eth0: 1000 20 1 2 3 4 5 6 2000 3x 7 8 9 10 11 12\n", {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("eth0"), std::string::npos) << got.error();
}

TEST(ParseNetDev, CountersWhoseTotalOverflowsFailTheReading) {
  // Each counter parses, but received plus sent does not fit: garbled like a counter that does
  // not parse, never a wrapped total.
  for (const char* line : {"eth0: 9223372036854775807 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
                           "eth0: 1 9223372036854775807 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
                           "eth0: 1 1 -9223372036854775807 0 0 0 0 0 1 1 -2 0 0 0 0 0\n",
                           "eth0: 1 1 0 9223372036854775807 0 0 0 0 1 1 0 1 0 0 0 0\n"}) {
    // The lines overflow bytes, packets, errors and drops in turn. The third does so downwards:
    // -9223372036854775807 - 2 falls one below the smallest 64-bit value.
    auto got = ParseNetDev(line, {});
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_NE(got.error().find("eth0"), std::string::npos) << got.error();
  }
  // One less than the maximum, plus 1, is exactly INT64_MAX, the largest total that is accepted.
  auto edge = ParseNetDev("eth0: 9223372036854775806 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n", {});
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge.value()[0].TotalBytes, INT64_MAX);
}

TEST(ApplySpeed, UtilisationScaledByTheLinkAndNothingForAnUnknownSpeed) {
  NetIf n;
  n.InBytes = 1'250'000'000;  // 10^10 bits
  n.OutBytes = 125'000'000;
  // The speed is in Mbit/s, so 1000 means 10^9 bits a second: 10^10 / 10^9 * 100 = 1000, and for
  // output 10^9 / 10^9 * 100 = 100. The result is not divided by any interval.
  ApplySpeed(n, 1000);
  EXPECT_DOUBLE_EQ(n.InPercent, 1000);  // over 100 s that is 10 % of the link
  EXPECT_DOUBLE_EQ(n.OutPercent, 100);
  // Figures too large for integer products: scaled all the same, no overflow.
  NetIf huge;
  huge.InBytes = INT64_MAX;
  ApplySpeed(huge, INT64_MAX);
  EXPECT_GT(huge.InPercent, 0);
  // Bytes and speed cancel out, leaving 8 * 100 / 10^6 = 0.0008, just under the bound.
  EXPECT_LT(huge.InPercent, 1e-3);
  // n still holds the percentages worked out above, so this also shows that an unknown speed
  // overwrites old results with 0.
  for (int64_t unknown : {0, -1}) {
    ApplySpeed(n, unknown);
    EXPECT_EQ(n.InPercent, 0) << unknown;
    EXPECT_EQ(n.OutPercent, 0) << unknown;
  }
}

TEST(NetIfs, ReadsTheSpeedFilesUnderTheRoot) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "proc/net");
  std::ofstream(root / "proc/net/dev") << kNetDev;
  for (auto [iface, speed] : {std::pair{"eth0", "1000\n"}, std::pair{"lo", "-1\n"}}) {
    std::filesystem::create_directories(root / ("sys/class/net/" + std::string(iface)));
    std::ofstream(root / ("sys/class/net/" + std::string(iface) + "/speed")) << speed;
  }
  base::SimClock clock;
  auto got = NetIfs(base::Root(root.path()), {"eth0", "lo", "docker"}, clock);
  ASSERT_TRUE(got.ok()) << got.error();
  // The entries keep the order of the table, lo, eth0, docker0, and not that of the prefixes; the
  // indexes below depend on it.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_DOUBLE_EQ((*got)[1].InPercent, 1000.0 * 8 * 100 / 1e9);  // eth0 at 1000 Mbit/s
  EXPECT_EQ((*got)[0].InPercent, 0);                              // lo: -1
  EXPECT_EQ((*got)[2].InPercent, 0);                              // docker0: no speed file
  // Nothing advances the simulated clock, so Now() still gives the time stamped on the entries.
  for (const auto& n : *got) EXPECT_EQ(n.TS, clock.Now());
  // Without proc/net/dev the reading fails, whereas a missing speed file merely leaves the
  // percentages at 0.
  EXPECT_FALSE(NetIfs(base::Root(root / "absent"), {}, clock).ok());
}

}  // namespace
}  // namespace agent::sys
