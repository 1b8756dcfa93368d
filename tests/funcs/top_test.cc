// The top-process collector: three samples per process under one tag, CPU against the reading of
// the previous pass, and no samples with one ERROR line when /proc cannot be read.
#include "funcs/top.h"

#include <gtest/gtest.h>

#include "fake_root.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using Samples = std::vector<define::MetricValue>;

define::MetricValue gauge(const char* metric, const std::string& tags, double v) {
  define::MetricValue m;
  m.Metric = metric;
  m.Tags = tags;
  m.Value = v;
  m.MetricType = "gauge";
  return m;
}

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
  const std::string tag = "pid=321,process=mysqld,user=root";
  EXPECT_EQ(funcs::Top(last, reader, clock),
            Items(Samples{gauge("sys.host.topprocess.cpu.usage", tag, 25),
                          gauge("sys.host.topprocess.memory.usage", tag, 20),
                          gauge("sys.host.topprocess.open.file", tag, 42)}));

  fs.Remove("/proc/meminfo");
  Items got;
  const std::string logged =
      agent::testing::LoggedBy([&] { got = funcs::Top(last, reader, clock); });
  EXPECT_EQ(got, Items(Samples{}));
  EXPECT_NE(logged.find("[funcs][Top] get top5 info failed: open "), std::string::npos) << logged;
}

}  // namespace
}  // namespace agent::funcs
