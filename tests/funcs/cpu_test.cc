// CPU figures from /proc/stat snapshots: sample count and order, thresholds, the all-CPU line,
// CPUs that did not tick, and the gauges.
#include "funcs/cpu.h"

#include <gtest/gtest.h>

#include <map>

#include "metrics/gauges.h"

namespace agent::funcs {
namespace {

sys::ProcStat fixture(const char* which) {
  auto s =
      sys::ReadProcStat(base::Root(std::string(AGENT_FIXTURES "/proc_stat_four_cpus/") + which));
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? s.value() : sys::ProcStat{};
}

// The collector over h with a gauge set of the test's own.
std::vector<define::MetricValue> collect(const CpuHistory& h, metrics::GaugeSet& gauges) {
  auto items = CpuMetrics(h, gauges);
  EXPECT_TRUE(items);
  return items ? *items : std::vector<define::MetricValue>{};
}
std::vector<define::MetricValue> collect(const CpuHistory& h) {
  metrics::GaugeSet gauges;
  return collect(h, gauges);
}

// metric|tags -> value
std::map<std::string, double> byKey(const std::vector<define::MetricValue>& items) {
  std::map<std::string, double> out;
  for (const auto& v : items) out[v.Metric + "|" + v.Tags] = v.Value;
  return out;
}

TEST(CpuMetrics, NothingBeforeTwoSnapshots) {
  CpuHistory h;
  metrics::GaugeSet gauges;
  EXPECT_TRUE(collect(h, gauges).empty());
  h.Push(fixture("before"));
  EXPECT_FALSE(h.Prepared());
  EXPECT_TRUE(collect(h, gauges).empty());
  EXPECT_EQ(gauges.cpu_usage.SeriesCount(), 0u);  // no gauge is set either
}

TEST(CpuMetrics, FourCpusGiveFiftyFourSamples) {
  CpuHistory h;
  h.Push(fixture("before"));
  h.Push(fixture("after"));
  metrics::GaugeSet gauges;
  const auto items = collect(h, gauges);
  ASSERT_EQ(items.size(), 54u);

  // Ten per CPU line in a fixed metric order, then the four untagged threshold counts.
  const char* order[] = {"usage", "iowait", "irq",    "softirq", "idle",
                         "user",  "nice",   "system", "steal",   "guest"};
  for (size_t cpu = 0; cpu < 5; ++cpu) {
    for (size_t i = 0; i < 10; ++i) {
      const auto& v = items[cpu * 10 + i];
      EXPECT_EQ(v.Metric, std::string("sys.host.cpu.") + order[i]);
      EXPECT_EQ(v.Tags, items[cpu * 10].Tags);
      EXPECT_EQ(v.MetricType, "gauge");
      EXPECT_EQ(v.Endpoint, "");  // stamped later by the scheduler
    }
  }
  for (size_t i = 50; i < 54; ++i) EXPECT_EQ(items[i].Tags, "");

  auto m = byKey(items);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu0"], 50);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu2"], 50);  // 49.99 is sent rounded
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu3"], 25);
  EXPECT_EQ(m["sys.host.cpu.idle|cpu=cpu3"], 75);
  EXPECT_EQ(m["sys.host.cpu.user|cpu=cpu3"], 25);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu"], 100);
  // cpu0 at exactly 50 and cpu1 at 95 count; cpu2 at 49.99 and the all-CPU line at 100 do not.
  EXPECT_EQ(m["sys.host.cpu.softirq.higher50|"], 2);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher70|"], 1);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher85|"], 1);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher90|"], 1);

  // The gauges keep the unrounded figure, each family its own figure.
  EXPECT_NEAR(gauges.cpu_softirq.WithLabels({"cpu2"}).Value(), 49.99, 1e-9);
  EXPECT_DOUBLE_EQ(gauges.cpu_usage.WithLabels({"cpu3"}).Value(), 25);
  EXPECT_DOUBLE_EQ(gauges.cpu_idle.WithLabels({"cpu3"}).Value(), 75);
  EXPECT_EQ(gauges.cpu_guest.SeriesCount(), 5u);
}

TEST(CpuMetrics, TotalIncludesGuestColumns) {
  CpuHistory h;
  h.Push(sys::ParseProcStat("cpu0 0 0 0 0 0 0 0 0 0 0\n"));
  h.Push(sys::ParseProcStat("cpu0 10 0 10 80 0 0 0 0 5 5\n"));
  auto f = h.Figures("cpu0");
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->Usage, 100.0 * (110 - 80) / 110);
  EXPECT_EQ(byKey(collect(h))["sys.host.cpu.usage|cpu=cpu0"], 27.3);
}

TEST(CpuMetrics, CpuThatDidNotTickKeepsItsLastFigures) {
  CpuHistory h;
  h.Push(sys::ParseProcStat("cpu0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0\n"));
  h.Push(sys::ParseProcStat("cpu0 30 0 0 70 0 0 0\ncpu1 50 0 0 50 0 0 0\n"));
  // cpu0 is idle of ticks (offline, or a coarse clock); cpu1 moves on.
  h.Push(sys::ParseProcStat("cpu0 30 0 0 70 0 0 0\ncpu1 60 0 0 140 0 0 0\n"));
  EXPECT_DOUBLE_EQ(h.Figures("cpu0")->Usage, 30);
  EXPECT_DOUBLE_EQ(h.Figures("cpu1")->Usage, 10);
  h.Push(sys::ParseProcStat("cpu0 30 0 0 70 0 0 0\ncpu1 60 0 0 140 0 0 0\n"));
  EXPECT_DOUBLE_EQ(h.Figures("cpu0")->Usage, 30);
  EXPECT_DOUBLE_EQ(h.Figures("cpu1")->Usage, 10);
  EXPECT_EQ(collect(h).size(), 24u);
}

TEST(CpuMetrics, UnusableCpusAreSkippedNotFatal) {
  CpuHistory h;
  // cpu1 never ticked (0/0), cpu2 appeared in the newest snapshot only.
  h.Push(sys::ParseProcStat("cpu0 0 0 0 0\ncpu1 5 0 0 5\n"));
  h.Push(sys::ParseProcStat("cpu0 5 0 0 5\ncpu1 5 0 0 5\ncpu2 1 1 1 1\n"));
  const auto items = collect(h);
  ASSERT_EQ(items.size(), 14u);
  EXPECT_EQ(items[0].Tags, "cpu=cpu0");
}

TEST(CpuMetrics, IowaitGoingBackwardsReadsZero) {
  CpuHistory h;
  h.Push(sys::ParseProcStat("cpu0 0 0 0 0 50\n"));
  h.Push(sys::ParseProcStat("cpu0 10 0 0 100 40\n"));
  auto f = h.Figures("cpu0");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Iowait, 0);
  EXPECT_GT(f->Idle, 0);
}

TEST(CpuMetrics, SnapshotsAreCopies) {
  CpuHistory h;
  h.Push(sys::ParseProcStat("cpu0 1 0 0 1\n"));
  h.Push(sys::ParseProcStat("cpu0 2 0 0 2\n"));
  auto held = h.Snapshots();
  h.Push(sys::ParseProcStat("cpu0 2 0 0 2\n"));  // merges into the stored snapshots
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_EQ(held[0]->Cpus.at("cpu0").User, 2u);
  EXPECT_EQ(held[1]->Cpus.at("cpu0").User, 1u);
}

TEST(UpdateCpuStat, ReadsTheRootAndKeepsHistoryOnError) {
  CpuHistory h;
  EXPECT_FALSE(UpdateCpuStat(h, base::Root("/nonexistent-root")).ok());
  ASSERT_TRUE(UpdateCpuStat(h, base::Root(AGENT_FIXTURES "/proc_stat_four_cpus/before")).ok());
  ASSERT_TRUE(UpdateCpuStat(h, base::Root(AGENT_FIXTURES "/proc_stat_four_cpus/after")).ok());
  EXPECT_FALSE(UpdateCpuStat(h, base::Root("/nonexistent-root")).ok());
  EXPECT_TRUE(h.Prepared());
  EXPECT_EQ(collect(h).size(), 54u);
}

}  // namespace
}  // namespace agent::funcs
