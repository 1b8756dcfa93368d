// The disk I/O collector over its history: the same-second rule, the rebuild when devices come
// and go, the rates, await and util, and the device lists.
#include "funcs/diskio.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_root.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
const base::Clock::TimePoint kT0{std::chrono::seconds(1'700'000'000)};

sys::DiskStats disk(const std::string& dev, base::Clock::TimePoint ts, uint64_t reads = 0,
                    uint64_t sectors = 0, uint64_t msecRead = 0, uint64_t writes = 0,
                    uint64_t msecWrite = 0, uint64_t msecTotal = 0) {
  sys::DiskStats d;
  d.Device = dev;
  d.TS = ts;
  d.Steady = base::Clock::SteadyPoint(ts.time_since_epoch());
  d.ReadRequests = reads;
  d.ReadSectors = sectors;
  d.MsecRead = msecRead;
  d.WriteRequests = writes;
  d.MsecWrite = msecWrite;
  d.MsecTotal = msecTotal;
  return d;
}

config::WhiteBlackList lists(std::vector<std::string> white, std::vector<std::string> black = {}) {
  return {std::move(white), std::move(black)};
}

std::map<std::string, double> samplesOf(const Items& items, const std::string& dev) {
  std::map<std::string, double> out;
  for (const auto& v : *items) {
    if (v.Tags == "device=" + dev) out[v.Metric] = v.Value;
  }
  return out;
}

TEST(IOStatsMetrics, RatesAwaitAndUtil) {
  DiskHistory h;
  metrics::GaugeSet gauges;
  h.Push({disk("sda", kT0, 100, 0, 0, 10, 0, 0), disk("sdb", kT0)});
  h.Push({disk("sda", kT0 + 1004ms, 104, 2048, 12, 11, 8, 1010),
          disk("sdb", kT0 + 1004ms, 0, 0, 0, 0, 0, 502)});
  const auto items = IOStatsMetrics(h, lists({"^sd"}), gauges);
  ASSERT_EQ(items->size(), 16u);
  EXPECT_EQ((*items)[0].Metric, "sys.host.disk.io.read.bytes");
  EXPECT_EQ((*items)[7].Metric, "sys.host.disk.io.util");
  const auto sda = samplesOf(items, "sda");
  EXPECT_EQ(sda.at("sys.host.disk.io.read.bytes"), 1048576);  // 2048 sectors in one second
  EXPECT_EQ(sda.at("sys.host.disk.io.read.requests"), 4);
  EXPECT_EQ(sda.at("sys.host.disk.io.write.requests"), 1);
  EXPECT_EQ(sda.at("sys.host.disk.io.await"), 4);   // (12 + 8) / 5
  EXPECT_EQ(sda.at("sys.host.disk.io.util"), 100);  // 1010 ms busy in 1004 ms
  EXPECT_EQ(samplesOf(items, "sdb").at("sys.host.disk.io.util"), 50);
  EXPECT_EQ(gauges.disk_io_read_requests.WithLabels({"sda"}).Value(), 4);
  EXPECT_EQ(gauges.disk_io_read_bytes.WithLabels({"sda"}).Value(), 1048576);
  EXPECT_EQ(gauges.disk_io_util.WithLabels({"sdb"}).Value(), 50);
  EXPECT_EQ(IODelta(h, "sda", IOTS), 1004u);
  EXPECT_EQ(IODelta(h, "nvme0n1", IOTS), 0u);
}

TEST(IOStatsMetrics, WhiteThenBlackList) {
  DiskHistory h;
  metrics::GaugeSet gauges;
  h.Push({disk("sda", kT0), disk("sda1", kT0), disk("vda", kT0)});
  h.Push({disk("sda", kT0 + 1s), disk("sda1", kT0 + 1s), disk("vda", kT0 + 1s)});
  auto devices = [&](const config::WhiteBlackList& l) {
    std::set<std::string> out;
    const auto items = IOStatsMetrics(h, l, gauges);
    for (const auto& v : *items) out.insert(v.Tags);
    return out;
  };
  EXPECT_EQ(devices(lists({"^sd"}, {"[0-9]$"})), std::set<std::string>{"device=sda"});
  EXPECT_TRUE(devices(lists({})).empty());
  EXPECT_EQ(devices(lists({"a"}, {"("})).size(), 3u);  // a broken black pattern matches nothing
}

TEST(DiskHistory, SameSecondReadingsAndDevicesThatComeAndGo) {
  DiskHistory h;
  metrics::GaugeSet gauges;
  h.Push({disk("sda", kT0, 1)});
  h.Push({disk("sda", kT0 + 400ms, 2)});  // the same second: dropped
  EXPECT_FALSE(h.Snapshot().at("sda")[1]);
  h.Push({disk("sda", kT0 + 1s, 3)});
  EXPECT_EQ(IODelta(h, "sda", IOReadRequests), 2u);

  // A disk is hot-added: sda keeps reporting; sdb from its second reading on.
  h.Push({disk("sda", kT0 + 2s, 5), disk("sdb", kT0 + 2s, 1)});
  EXPECT_EQ(IODelta(h, "sda", IOReadRequests), 2u);
  EXPECT_EQ(samplesOf(IOStatsMetrics(h, lists({"sd"}), gauges), "sdb").size(), 0u);
  h.Push({disk("sda", kT0 + 3s, 6), disk("sdb", kT0 + 3s, 9)});
  EXPECT_EQ(samplesOf(IOStatsMetrics(h, lists({"sd"}), gauges), "sdb")
                .at("sys.host.disk.io.read.requests"),
            8);

  // A device that vanishes goes when the count changes, and stays while it does not.
  h.Push({disk("sda", kT0 + 4s, 7)});
  EXPECT_EQ(h.Snapshot().count("sdb"), 0u);
  h.Push({disk("sdc", kT0 + 5s, 7)});
  EXPECT_EQ(h.Snapshot().size(), 2u);
}

// Rates divide by the monotonic time between the readings: a wall clock set back between them
// neither wraps the elapsed time nor sends zero rates.
TEST(UpdateDiskStats, RatesFollowTheMonotonicClock) {
  testing::FakeRoot fs;
  base::SimClock clock;
  DiskHistory h;
  metrics::GaugeSet gauges;
  const auto line = [](int reads) {
    return "   8       0 sda " + std::to_string(reads) +
           " 0 2048 10 0 0 0 0 0 500 10 0 0 0 0 0 0\n";
  };
  fs.Write("/proc/diskstats", line(100));
  ASSERT_TRUE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
  clock.StepWall(-5s);
  clock.Advance(1s);
  fs.Write("/proc/diskstats", line(110));
  ASSERT_TRUE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
  EXPECT_EQ(IODelta(h, "sda", IOTS), 1000u);
  EXPECT_EQ(samplesOf(IOStatsMetrics(h, lists({"sd"}), gauges), "sda")
                .at("sys.host.disk.io.read.requests"),
            10);
}

TEST(UpdateDiskStats, KernelFormatAndBadReadingsKeepTheTable) {
  testing::FakeRoot fs;
  base::SimClock clock;
  DiskHistory h;
  const std::string row20 = "   8 0 sda 5 0 16 1 2 0 8 3 0 4 4 0 0 0 0 0 0\n";
  fs.Write("/proc/diskstats", "   7 0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" + row20);
  ASSERT_TRUE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
  EXPECT_EQ(h.Snapshot().size(), 1u);  // the loop device that never read is not there
  ASSERT_TRUE(UpdateDiskStats(h, fs.root(), "5.4.0", clock).ok());
  EXPECT_TRUE(h.Snapshot().empty());  // 20 columns are not this kernel's format: rebuilt empty
  ASSERT_TRUE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
  fs.Write("/proc/diskstats", "   8 0 sda 5 0 1x 1 2 0 8 3 0 4 4 0 0 0 0 0 0\n");
  clock.Advance(1s);
  EXPECT_FALSE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
  EXPECT_FALSE(h.Snapshot().at("sda")[1]);  // unchanged
  fs.Remove("/proc/diskstats");
  EXPECT_FALSE(UpdateDiskStats(h, fs.root(), "6.1.0", clock).ok());
}

}  // namespace
}  // namespace agent::funcs
