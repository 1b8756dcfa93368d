// The load, memory and open-file collectors over roots of the tests' own: samples, gauges, the
// fall-backs of the kernel files, and bad input that skips a pass.
#include <gtest/gtest.h>

#include <map>

#include "fake_root.h"
#include "funcs/load_avg.h"
#include "funcs/mem.h"
#include "funcs/open_files.h"
#include "metrics/registry.h"

namespace agent::funcs {
namespace {

using testing::FakeRoot;

// Collects the samples by metric name and checks on the way that each is an untagged gauge. Absent
// items give an empty map, just as an empty list does, so a caller that must tell the two apart
// asserts items first. The map also loses the order of the samples, which is why the tests check
// positions by index on the list itself.
std::map<std::string, double> byMetric(const Items& items) {
  std::map<std::string, double> out;
  if (items) {
    for (const auto& v : *items) {
      EXPECT_EQ(v.MetricType, "gauge");
      EXPECT_EQ(v.Tags, "");
      out[v.Metric] = v.Value;
    }
  }
  return out;
}

TEST(LoadAvgMetrics, ThreeSamplesAndGaugesOrNothingForAGarbledFile) {
  FakeRoot fs;
  metrics::GaugeSet gauges;
  fs.Write("/proc/loadavg", "0.25 1.25 2.07 1/100 5\n");
  const auto items = LoadAvgMetrics(fs.root(), gauges);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Metric, "sys.host.loadavg1min");
  // 0.25 is held exactly in binary, so it is a true tie at one decimal and goes to the even digit,
  // 0.2. 2.07 is no tie and becomes 2.1.
  EXPECT_EQ((*items)[0].Value, 0.2);  // "%.1f" rounding of the stored double
  EXPECT_EQ((*items)[2].Metric, "sys.host.loadavg15min");
  EXPECT_EQ((*items)[2].Value, 2.1);
  // The gauge keeps the figure as it was parsed; only the sample is rounded.
  EXPECT_EQ(gauges.loadavg_15min.Value(), 2.07);

  // The bad inputs are too few fields, a word that is no number in second place, and an empty
  // file.
  for (const char* bad : {"0.25 1.25", "0.25 ? 2\n", ""}) {
    fs.Write("/proc/loadavg", bad);
    // A garbled file gives a list that is present but empty, which is not the same as absent
    // items.
    EXPECT_EQ(LoadAvgMetrics(fs.root(), gauges), Items(std::vector<define::MetricValue>{})) << bad;
  }
  EXPECT_EQ(gauges.loadavg_15min.Value(), 2.07);  // left as the last good pass set it
}

// The first case has MemFree + Buffers + Cached = 200 but MemAvailable 600, so a free figure of
// 600 shows that MemAvailable wins when it is set. Used is then 1000 - 600 = 400, and swap used is
// 400 - 300 = 100, or 25 percent. A MemAvailable of 0 counts as absent and takes the sum instead.
TEST(MemMetrics, FreeFallsBackWithoutMemAvailableAndSwapMayBeAbsent) {
  // Free is MemFree + Buffers + Cached = 1000 of 3000; no swap.
  const std::map<std::string, double> kFreeAndCaches = {
      {"sys.host.memory.used", 2000},           {"sys.host.memory.free", 1000},
      {"sys.host.memory.swap.used", 0},         {"sys.host.memory.swap.free", 0},
      {"sys.host.memory.free.percent", 33.3},   {"sys.host.memory.used.percent", 66.7},
      {"sys.host.memory.swap.free.percent", 0}, {"sys.host.memory.swap.used.percent", 0}};
  struct Case {
    const char* name;
    const char* meminfo;
    // Empty when the pass must yield no figures, as for a missing total or for free memory above
    // the total, where used would be negative.
    std::map<std::string, double> want;
  } cases[] = {
      {"available",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\n"
       "Cached: 50 kB\nSwapTotal: 400 kB\nSwapFree: 300 kB\n",
       {{"sys.host.memory.used", 400},
        {"sys.host.memory.free", 600},
        {"sys.host.memory.swap.used", 100},
        {"sys.host.memory.swap.free", 300},
        {"sys.host.memory.free.percent", 60},
        {"sys.host.memory.used.percent", 40},
        {"sys.host.memory.swap.free.percent", 75},
        {"sys.host.memory.swap.used.percent", 25}}},
      {"available 0, no swap",
       "MemTotal: 3000 kB\nMemFree: 700 kB\nMemAvailable: 0 kB\nBuffers: 100 kB\nCached: 200 kB\n"
       "SwapTotal: 0 kB\nSwapFree: 0 kB\n",
       kFreeAndCaches},
      {"available absent", "MemTotal: 3000 kB\nMemFree: 700 kB\nBuffers: 100 kB\nCached: 200 kB\n",
       kFreeAndCaches},
      {"truncated before MemTotal", "MemFr", {}},
      {"free beyond the total", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root, gauges and registry are new for each case; a registry kept over the loop would still
    // hold the memory gauges of an earlier case when a case without figures checks that they are
    // missing.
    FakeRoot fs;
    fs.Write("/proc/meminfo", c.meminfo);
    metrics::GaugeSet gauges;
    metrics::Registry registry;
    ASSERT_TRUE(gauges.Register(registry).ok());
    const auto items = MemMetrics(fs.root(), gauges);
    // Needed beside the map comparison, because byMetric would accept absent items for the cases
    // that want nothing.
    ASSERT_TRUE(items);
    EXPECT_EQ(byMetric(items), c.want);
    // The memory gauges join the exposition with the first pass that has figures.
    EXPECT_EQ(registry.Has("sys_host_memory_used"), !c.want.empty());
    // Only a pass with figures has samples to index. The first and the last of the eight are
    // checked here because the map comparison cannot see their order.
    if (!c.want.empty()) {
      EXPECT_EQ(gauges.memory_used.Value(), c.want.at("sys.host.memory.used"));
      EXPECT_EQ((*items)[0].Metric, "sys.host.memory.used");
      EXPECT_EQ((*items)[7].Metric, "sys.host.memory.swap.used.percent");
    }
  }
}

// The maximum reported is the lower of the system's limit and the hard nofile limit, and the used
// figure is divided by it: 3000 / 1024 = 2.93, sent as 2.9. With the system's 100000 the ratio is
// 2000 / 100000 = 0.02, which is 0 at one decimal.
TEST(OpenFileNum, SmallerOfTheSystemAndTheHardLimit) {
  // Shared by the words that mean no limit: the result is the same as if limits.conf had no hard
  // nofile line.
  const std::map<std::string, double> kSystemMax = {{"sys.host.open.file.used", 2000},
                                                    {"sys.host.open.file.used.percent", 0},
                                                    {"sys.host.open.file.max", 100000}};
  struct Case {
    const char* name;
    const char* fileNr;
    // A null pointer and an empty text are different inputs: the first leaves the file missing,
    // which gives no figures, and the second writes a file without any limits.
    const char* limits;  // nullptr: no limits.conf
    std::map<std::string, double> want;
  } cases[] = {
      {"hard limit 1024",
       "3000\t0\t100000\n",
       "* soft nofile 512\n* hard nofile 1024\n",
       {{"sys.host.open.file.used", 3000},
        {"sys.host.open.file.used.percent", 2.9},  // a ratio, not percent
        {"sys.host.open.file.max", 1024}}},
      {"commented out",
       "2000 0 100000\n",
       "#* hard nofile 1024\n",
       {{"sys.host.open.file.used", 2000},
        {"sys.host.open.file.used.percent", 0},
        {"sys.host.open.file.max", 100000}}},
      {"soft only",
       "2000 0 100000\n",
       "* soft nofile 10\n",
       {{"sys.host.open.file.used", 2000},
        {"sys.host.open.file.used.percent", 0},
        {"sys.host.open.file.max", 100000}}},
      // Words that set no limit leave the system's.
      {"unlimited", "2000 0 100000\n", "* hard nofile unlimited\n", kSystemMax},
      {"infinity", "2000 0 100000\n", "* hard nofile infinity\n", kSystemMax},
      {"-1", "2000 0 100000\n", "* hard nofile -1\n", kSystemMax},
      // Words that are no number give no figures at all.
      {"nan limit", "2000 0 100000\n", "* hard nofile nan\n", {}},
      {"two signs", "2000 0 100000\n", "* hard nofile +-1\n", {}},
      {"nan in file-nr", "nan 0 100000\n", "", {}},
      {"infinite file-nr", "inf 0 100000\n", "", {}},
      {"no limits.conf", "2000 0 100000\n", nullptr, {}},
      {"garbled file-nr", "2x00 0 100000\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot fs;
    fs.Write("/proc/sys/fs/file-nr", c.fileNr);
    fs.Write("/proc/sys/fs/file-max", "100000\n");
    // The new root has no /etc/security/limits.conf until this write, so skipping it is what makes
    // the file missing.
    if (c.limits) fs.Write("/etc/security/limits.conf", c.limits);
    const auto items = OpenFileNum(fs.root());
    EXPECT_EQ(byMetric(items), c.want);
    // Without figures there may be no element to index, so the position is checked only for cases
    // that want samples.
    if (!c.want.empty()) {
      EXPECT_EQ((*items)[1].Metric, "sys.host.open.file.used.percent");
    }
  }
  // A larger system limit with an empty limits.conf: 2000 / 1000000 = 0.002, which is 0 at one
  // decimal.
  FakeRoot fs;
  fs.Write("/proc/sys/fs/file-nr", "2000 0 1000000\n");
  fs.Write("/proc/sys/fs/file-max", "1000000\n");
  fs.Write("/etc/security/limits.conf", "");
  EXPECT_EQ(byMetric(OpenFileNum(fs.root()))["sys.host.open.file.used.percent"], 0);
}

}  // namespace
}  // namespace agent::funcs
