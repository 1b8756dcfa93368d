// The network collector over its history: rates, utilisation, drop shares, the "vent" rule and
// the gauges, and the refresher over a root of the test's own.
#include "funcs/net.h"

#include <gtest/gtest.h>

#include <map>

#include "fake_root.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
// A whole second, so the offsets added in the tests are the exact distances between readings.
const base::Clock::TimePoint kT0{std::chrono::seconds(1'700'000'000)};

// Outgoing bytes and packets are half the incoming ones in integer division, so 1007 packets in
// are 503 out. The monotonic time is set from the same value as the wall time, so both clocks
// agree in these readings. A speed of 0 stands for an unknown one.
sys::NetIf reading(const std::string& name, base::Clock::TimePoint ts, int64_t inBytes,
                   int64_t inPackets, int64_t inDropped, int64_t speedMbps = 0) {
  sys::NetIf n;
  n.Iface = name;
  n.InBytes = inBytes;
  n.InPackages = inPackets;
  n.InDropped = inDropped;
  n.OutBytes = inBytes / 2;
  n.OutPackages = inPackets / 2;
  n.TS = ts;
  n.Steady = base::Clock::SteadyPoint(ts.time_since_epoch());
  sys::ApplySpeed(n, speedMbps);
  return n;
}

// metric -> value of one interface's samples, in order.
std::vector<std::pair<std::string, double>> samplesOf(const Items& items,
                                                      const std::string& iface) {
  // A vector rather than a map, so that tests can compare the order of the samples and pick one by
  // its index.
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : *items) {
    if (v.Tags == "iface=" + iface) out.emplace_back(v.Metric, v.Value);
  }
  return out;
}

TEST(NetMetrics, RatesOverTheRefreshPeriod) {
  NetHistory h;
  metrics::GaugeSet gauges;
  h.Push({reading("eth0", kT0, 1'000'000'000, 1000, 0, 1000)});
  EXPECT_TRUE(NetMetrics(h, gauges)->empty());  // one reading: nothing yet
  h.Push({reading("eth0", kT0 + 100s, 2'250'000'000, 1007, 3, 1000)});
  const auto items = NetMetrics(h, gauges);
  // Over 100 s, 1,250,000,000 bytes are 12,500,000 a second, which is 10 percent of the
  // 125,000,000 bytes a second that 1000 Mbit/s can carry. The 7 packets in make 0.07, sent as
  // 0.1, and the 3 out make 0.03, sent as 0. The drops are sent as the plain difference, 3, and
  // not as a rate.
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.net.in.bytes", 12'500'000},   {"sys.host.net.out.bytes", 6'250'000},
      {"sys.host.net.in.packets", 0.1},        {"sys.host.net.out.packets", 0},
      {"sys.host.net.in.errors", 0},           {"sys.host.net.out.errors", 0},
      {"sys.host.net.in.dropped", 3},          {"sys.host.net.out.dropped", 0},
      {"sys.host.net.in.percent", 10},         {"sys.host.net.out.percent", 5},
      {"sys.host.net.in.dropped.percent", 42},  // 3 x 100 / 7, integer quotient
      {"sys.host.net.out.dropped.percent", 0},
  };
  EXPECT_EQ(samplesOf(items, "eth0"), want);
  EXPECT_DOUBLE_EQ(gauges.net_in_bytes.WithLabels({"eth0"}).Value(), 12'500'000);
  EXPECT_DOUBLE_EQ(gauges.net_in_percent.WithLabels({"eth0"}).Value(), 10);
  EXPECT_EQ(NetDelta(h, "eth0", NetInPackages), 7);
  // The time delta is in whole seconds here, where the disk history gives milliseconds.
  EXPECT_EQ(NetDelta(h, "eth0", NetTS), 100);
  // An interface the history does not hold gives 0 and no error.
  EXPECT_EQ(NetDelta(h, "wlan0", NetInBytes), 0);
}

TEST(NetMetrics, VentLeavesOutUtilisationButSetsItsGauges) {
  NetHistory h;
  metrics::GaugeSet gauges;
  h.Push({reading("vent0", kT0, 0, 10, 0, 1000), reading("eth1", kT0, 0, 10, 0)});
  // 125,000,000 bytes in 10 s are 12,500,000 a second, 10 percent of 1000 Mbit/s. The gauge of
  // vent0 must show this although no such sample is sent.
  h.Push({reading("vent0", kT0 + 10s, 125'000'000, 20, 0, 1000),
          reading("eth1", kT0 + 10s, 5, 20, 0)});
  const auto items = NetMetrics(h, gauges);
  // Twelve samples less the incoming and outgoing utilisation. eth1 keeps all twelve even though
  // its speed is unknown.
  EXPECT_EQ(samplesOf(items, "vent0").size(), 10u);
  EXPECT_EQ(samplesOf(items, "eth1").size(), 12u);
  EXPECT_DOUBLE_EQ(gauges.net_in_percent.WithLabels({"vent0"}).Value(), 10);
  // Without a known speed the utilisation is 0.
  EXPECT_EQ(samplesOf(items, "eth1")[8],
            (std::pair<std::string, double>{"sys.host.net.in.percent", 0}));
}

TEST(NetMetrics, VanishedInterfaceIsDroppedAndReadingsUnderASecondApartAreSkipped) {
  NetHistory h;
  metrics::GaugeSet gauges;
  h.Push({reading("eth0", kT0, 0, 1, 0), reading("veth1", kT0, 0, 1, 0)});
  h.Push({reading("eth0", kT0 + 5s, 50, 2, 0), reading("veth1", kT0 + 5s, 50, 2, 0)});
  // 50 bytes in 5 s; index 0 is the incoming byte rate.
  EXPECT_EQ(samplesOf(NetMetrics(h, gauges), "veth1")[0].second, 10);
  // A push that lacks an interface removes its stored readings, so no rate can later span the time
  // it was away. The eth0 reading is still stored, but its pair is now only half a second apart.
  h.Push({reading("eth0", kT0 + 5500ms, 60, 3, 0)});  // veth1 is gone
  const auto items = NetMetrics(h, gauges);
  EXPECT_TRUE(samplesOf(items, "eth0").empty());  // 0.5 s: no rate
  EXPECT_TRUE(samplesOf(items, "veth1").empty());
  EXPECT_EQ(h.Snapshot().count("veth1"), 0u);
  // Back again, it starts over from one reading.
  h.Push({reading("eth0", kT0 + 7s, 70, 4, 0), reading("veth1", kT0 + 7s, 90, 9, 0)});
  EXPECT_TRUE(samplesOf(NetMetrics(h, gauges), "veth1").empty());
}

// Rates divide by the monotonic time between the readings: a wall clock set back between them
// changes nothing.
TEST(UpdateIfStats, RatesFollowTheMonotonicClock) {
  testing::FakeRoot fs;
  base::SimClock clock;
  NetHistory h;
  metrics::GaugeSet gauges;
  fs.Write("/proc/net/dev", "  eth0: 1000 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n");
  ASSERT_TRUE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  // The wall clock reads earlier at the second reading than at the first, while the monotonic
  // clock has moved 2 s. The expected rate is (3000 - 1000) / 2 = 1000.
  clock.StepWall(-5s);
  clock.Advance(2s);
  fs.Write("/proc/net/dev", "  eth0: 3000 20 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n");
  ASSERT_TRUE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  const auto items = NetMetrics(h, gauges);
  // Stops the test here if there are no samples, since the next check indexes the first one.
  ASSERT_FALSE(samplesOf(items, "eth0").empty());
  EXPECT_EQ(samplesOf(items, "eth0")[0],
            (std::pair<std::string, double>{"sys.host.net.in.bytes", 1000}));
}

TEST(UpdateIfStats, RefreshesFromTheRootAndKeepsThePairsOnABadReading) {
  testing::FakeRoot fs;
  base::SimClock clock;
  NetHistory h;
  // Only the received byte count varies. The two heading lines are those of the real /proc/net/dev
  // and must be passed over by the parser.
  const auto dev = [](int64_t bytes) {
    return "Inter-|\n face |\n  eth0: " + std::to_string(bytes) +
           " 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n";
  };
  fs.Write("/proc/net/dev", dev(1000));
  ASSERT_TRUE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  clock.Advance(2s);
  fs.Write("/proc/net/dev", dev(3000));
  ASSERT_TRUE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  clock.Advance(2s);
  // The byte count is valid and only the packet count is not, so this shows that one bad field
  // rejects the whole reading and 9000 is not stored.
  fs.Write("/proc/net/dev", "  eth0: 9000 1x 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n");  // garbled
  EXPECT_FALSE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  fs.Remove("/proc/net/dev");
  EXPECT_FALSE(UpdateIfStats(h, fs.root(), {"eth"}, clock).ok());
  // Still the pair from before the two failures: 3000 - 1000 bytes, 2 s apart. Had a failed
  // refresh stored anything, these deltas would differ or be gone.
  EXPECT_EQ(NetDelta(h, "eth0", NetInBytes), 2000);
  EXPECT_EQ(NetDelta(h, "eth0", NetTS), 2);
}

}  // namespace
}  // namespace agent::funcs
