// The top-process collector: three samples per process under one tag, CPU against the reading of
// the previous pass, and no samples with one ERROR line when /proc cannot be read.
#include "funcs/top.h"

#include <gtest/gtest.h>

#include <iterator>

#include "fake_root.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

TEST(Top, ThreeSamplesPerProcessUnderOneTagOrNoneWhenProcFails) {
  testing::FakeRoot fs;
  fs.Write("/proc/meminfo", "MemTotal: 1000000 kB\n");
  fs.AddProcess(321, {"/usr/sbin/mysqld"}, 'S', 1, 205'000'000 / sys::PageSize(), 500, 40,
                "mysqld");
  fs.Write("/proc/321/status", "Name:\tmysqld\nUid:\t0\t0\t0\t0\n");
  const sys::ProcReader reader(fs.root());
  base::SimClock clock;
  sys::TopReading last = sys::ReadCpuTimes(reader, clock).value();
  fs.SetStat(321, "mysqld", 'S', 1, 205'000'000 / sys::PageSize(), 500, 1000, 500);
  clock.Advance(std::chrono::seconds(60));  // 15 s of CPU in a minute
  const Items got = funcs::Top(last, reader, clock);
  ASSERT_TRUE(got.has_value());
  const struct {
    const char* metric;
    double value;
  } want[] = {{"sys.host.topprocess.cpu.usage", 25},
              {"sys.host.topprocess.memory.usage", 20},
              {"sys.host.topprocess.open.file", 42}};
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < got->size(); ++i) {
    const define::MetricValue& m = (*got)[i];
    EXPECT_EQ(m.Metric, want[i].metric);
    EXPECT_EQ(m.Value, want[i].value) << m.Metric;
    EXPECT_EQ(m.Tags, "pid=321,process=mysqld,user=root") << m.Metric;
    EXPECT_EQ(m.MetricType, "gauge") << m.Metric;
  }

  fs.Remove("/proc/meminfo");
  Items failed;
  const std::string logged =
      agent::testing::LoggedBy([&] { failed = funcs::Top(last, reader, clock); });
  EXPECT_EQ(failed, Items(std::vector<define::MetricValue>{}));
  EXPECT_NE(logged.find("[funcs][Top] get top5 info failed: open "), std::string::npos) << logged;
}

}  // namespace
}  // namespace agent::funcs
