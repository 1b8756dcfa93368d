// The process watcher over /proc trees of the tests' own: the matching rules, the tags of the
// first and the next run, the sleep state with its 180 seconds, the process-table counts and the
// per-pid CPU table.
#include "funcs/process_watch.h"

#include <gtest/gtest.h>

#include "fake_root.h"
#include "funcs/process_status.h"
#include "stepping_clock.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
using testing::FakeRoot;
using testing::SteppingClock;
using Pids = std::vector<int32_t>;

std::vector<ListedProcess> listed(const FakeRoot& fs) {
  return ListProcesses(sys::ProcReader(fs.root())).value();
}

TEST(GetInfoByProcName, MatchingTable) {
  FakeRoot fs;
  fs.AddProcess(10, {"/usr/sbin/nginx", "-g", "daemon off;"});
  fs.AddProcess(11, {"nginx: worker process"});  // one argument holding blanks
  fs.AddProcess(12, {"/opt/app/bin/server", "--mode=fast", "--port=8080"});
  fs.AddProcess(13, {"--port=8080"});
  fs.AddProcess(14, {"/usr/bin/python3/"});  // trailing slash: base name python3
  fs.AddProcess(15, {}, 'I', 2);             // a kernel thread
  const auto procs = listed(fs);
  struct Case {
    std::string name;
    int32_t type;
    Pids want;
  } cases[] = {
      {"nginx", 1, {10}},  // "nginx:" with its colon is the first part of pid 11
      {"nginx:", 1, {11}},   {"--port=8080", 2, {12}},  // pid 13 has no arguments after its first
      {"", 2, {10, 11, 12}},                    // the empty text occurs in any argument text
      {"", 1, {}},                              // a base name is never empty
      {"python3", 1, {14}},  {"nginx", 3, {}},  // other types match nothing
      {"worker", 2, {11}},
  };
  for (const auto& c : cases) {
    auto got = getInfoByProcName({c.name, c.type}, procs);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.want) << "\"" << c.name << "\" type " << c.type;
  }

  // A process that went between the listing and its reading is skipped; another error fails the
  // entry.
  std::vector<ListedProcess> odd = procs;
  odd.push_back({20, {}, "open /proc/20/cmdline: no such file or directory"});
  EXPECT_EQ(getInfoByProcName({"nginx", 1}, odd).value(), Pids{10});
  odd.push_back({21, {}, "read /proc/21/cmdline: permission denied"});
  EXPECT_FALSE(getInfoByProcName({"nginx", 1}, odd).ok());
}

// A watcher over a root of its own with a simulated clock.
struct WatchRun {
  WatchRun() {
    fs.Write("/proc/stat", "btime 1699990000\n");
    fs.Write("/proc/meminfo", "MemTotal: 4096 kB\n");
  }
  // metric|tags of one pass's samples, in order.
  std::vector<std::string> pass(const std::vector<MonitorProcess>& watched) {
    ProcessWatcher w(reader, histories, cpu, gauges);
    std::vector<std::string> out;
    const auto items = w.ProcessMetricsSafe(watched);
    for (const auto& v : *items) {
      out.push_back(v.Metric.substr(std::string("sys.host.process.").size()) + "|" + v.Tags);
    }
    return out;
  }
  // The tags of the per-pid samples of a pass (the alive samples after the first one).
  std::set<std::string> pidTags(const std::vector<MonitorProcess>& watched) {
    std::set<std::string> tags;
    const auto samples = pass(watched);
    for (size_t i = 1; i < samples.size(); ++i)
      tags.insert(samples[i].substr(samples[i].find('|') + 1));
    return tags;
  }

  FakeRoot fs;
  base::SimClock clock;
  sys::ProcReader reader{fs.root()};
  ProcessDataMap histories{clock};
  ProcessCpuTable cpu;
  metrics::GaugeSet gauges;
};

TEST(ProcessMetricsSafe, FirstRunTagsAndTheNextRunsFirstTag) {
  WatchRun r;
  r.fs.AddProcess(100, {"/usr/bin/x"}, 'S', 1, 256, 0, 2);
  r.fs.AddProcess(200, {"/usr/bin/x"}, 'S', 1, 256, 0, 2);
  r.cpu.addProcessStat(100, 12.5);
  const std::vector<MonitorProcess> watched = {{"x", 1}};
  EXPECT_EQ(r.pass(watched),
            (std::vector<std::string>{
                "alive|process=x,type=cmd", "open.file|process=x,pid=100,type=cmd",
                "etime|process=x,pid=100,type=cmd", "cpu.usage|process=x,pid=100,type=cmd",
                "memory.usage|process=x,pid=100,type=cmd", "rss|process=x,pid=100,type=cmd",
                "alive|process=x,pid=100,type=cmd",
                // no CPU figure sampled for pid 200 yet: that sample is left out
                "open.file|process=x,pid=200,type=cmd", "etime|process=x,pid=200,type=cmd",
                "memory.usage|process=x,pid=200,type=cmd", "rss|process=x,pid=200,type=cmd",
                "alive|process=x,pid=200,type=cmd"}));
  EXPECT_EQ(r.gauges.process_alive.WithLabels({"x", "200"}).Value(), 1);
  EXPECT_EQ(r.pass(watched).front(), "alive|process=x,pid=200,type=cmd");

  // Values: 2 descriptors, elapsed since btime, RSS and its share of MemTotal.
  ProcessWatcher w(r.reader, r.histories, r.cpu, r.gauges);
  const auto items = *w.ProcessMetricsSafe(watched);
  EXPECT_EQ(items[1].Value, 2);
  EXPECT_EQ(items[2].Value, r.clock.NowUnix() - 1699990000);
  EXPECT_EQ(items[3].Value, 12.5);
  EXPECT_EQ(items[5].Value, 256.0 * sys::PageSize());
  EXPECT_EQ(items[4].Value, define::RoundOneDecimal(256.0 * sys::PageSize() * 100 / (4096 * 1024)));

  // A process that is gone reports alive 0 with the entry's tag.
  r.fs.Remove("/proc/100");
  r.fs.Remove("/proc/200");
  EXPECT_EQ(r.pass(watched), std::vector<std::string>{"alive|process=x,pid=200,type=cmd"});
  EXPECT_EQ(r.gauges.process_alive.WithLabels({"x", ""}).Value(), 0);
  EXPECT_EQ(r.pass({{"y", 3}}), std::vector<std::string>{"alive|process=y,type="});
}

// With nothing watched no process is read: over a /proc that cannot be listed the pass is
// quiet, where a watched entry shows that every read there fails.
TEST(ProcessMetricsSafe, NothingWatchedReadsNothing) {
  WatchRun r;
  r.fs.Remove("/proc");
  r.fs.Write("/proc", "not a directory");
  Items got;
  std::string logged = agent::testing::LoggedBy([&] {
    ProcessWatcher w(r.reader, r.histories, r.cpu, r.gauges);
    got = w.ProcessMetricsSafe({});
  });
  EXPECT_EQ(got, Items(std::vector<define::MetricValue>{}));
  EXPECT_EQ(logged.find("[ERROR]"), std::string::npos) << logged;

  logged = agent::testing::LoggedBy([&] {
    ProcessWatcher w(r.reader, r.histories, r.cpu, r.gauges);
    got = w.ProcessMetricsSafe({{"x", 1}});
  });
  EXPECT_EQ(got, Items(std::vector<define::MetricValue>{}));
  EXPECT_NE(logged.find("[ERROR][ProcessMetricsSafe] get all process info failed"),
            std::string::npos)
      << logged;
}

TEST(ProcessMetricsSafe, SixNewPidsPutTheEntryToSleepFiveDoNot) {
  for (int fresh : {5, 6}) {
    SCOPED_TRACE(fresh);
    WatchRun r;
    const std::vector<MonitorProcess> watched = {{"w", 1}};
    r.fs.AddProcess(100, {"w"});
    r.pass(watched);  // first run: pids are not counted as new
    for (int i = 0; i < fresh; ++i) r.fs.AddProcess(200 + i, {"w"});
    r.pass(watched);  // the new pids are counted
    const auto first = r.pass(watched);
    std::set<std::string> tags;
    for (size_t i = 1; i < first.size(); ++i) tags.insert(first[i].substr(first[i].find('|') + 1));
    if (fresh == 5) {
      EXPECT_EQ(tags.count("process=w,pid=100,type=cmd"), 1u);
      EXPECT_EQ(tags.size(), 6u);
      continue;
    }
    EXPECT_EQ(first.front(), "alive|pid=-1,process=w,type=cmd");
    // The run after them puts the entry to sleep: one tag with pid -1 instead of one per pid. As
    // every pid of that run was known, it recovers at its end...
    EXPECT_EQ(tags, std::set<std::string>{"process=w,pid=-1,type=cmd"});
    // ...but pid -1 stays for 180 s after the sleep began.
    EXPECT_EQ(r.pass(watched).front(), "alive|process=w,pid=-1,type=cmd");
    r.clock.Advance(179s);
    EXPECT_EQ(r.pidTags(watched), std::set<std::string>{"process=w,pid=-1,type=cmd"});
    r.clock.Advance(1s);
    EXPECT_EQ(r.pidTags(watched).count("process=w,pid=100,type=cmd"), 1u);
  }
}

TEST(ProcessStatus, StatesWithoutKernelThreads) {
  FakeRoot fs;
  fs.AddProcess(1, {"/sbin/init"}, 'S', 0);
  fs.AddProcess(2, {}, 'S', 0, 0, 0, 0, "kthreadd");  // counted: its parent is 0
  fs.AddProcess(3, {}, 'R', 2);                       // kernel threads are not
  fs.AddProcess(4, {}, 'D', 2);
  fs.AddProcess(50, {"a"}, 'R');
  fs.AddProcess(51, {"b"}, 'Z');
  fs.AddProcess(52, {"c"}, 'T');  // counted but not reported
  const auto items = ProcessStatus(sys::ProcReader(fs.root()));
  ASSERT_TRUE(items);
  std::map<std::string, double> got;
  for (const auto& v : *items) got[v.Metric] = v.Value;
  EXPECT_EQ(got, (std::map<std::string, double>{{"sys.host.process.count.status.r", 1},
                                                {"sys.host.process.count.status.d", 0},
                                                {"sys.host.process.count.status.s", 2},
                                                {"sys.host.process.count.status.z", 1}}));
  fs.Write("/proc/sys/kernel/pid_max", "700\n");
  const auto count = ProcessPercent(fs.root());
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)[0].Metric, "sys.host.process.count.percent");
  EXPECT_EQ((*count)[0].Value, 1);  // 7 tasks of 700
  EXPECT_EQ((*count)[1].Value, 7);
}

TEST(ProcessCpuTable, OneSecondSamplesOfOwnUpdaterAndWatchedPids) {
  FakeRoot fs;
  fs.AddProcess(10, {"agent"});
  fs.AddProcess(20, {"agent-update/bin/agent-update"});
  fs.AddProcess(30, {"nginx"});
  const unsigned long hz = static_cast<unsigned long>(sys::ClockTicks());
  unsigned long seconds = 0;
  SteppingClock clock([&] {  // each second 10 uses half a CPU, 20 a quarter, 30 a whole one
    ++seconds;
    fs.SetStat(10, "agent", 'S', 1, 100, 500, seconds * hz / 2, 0);
    fs.SetStat(20, "agent-update", 'S', 1, 100, 500, 0, seconds * hz / 4);
    fs.SetStat(30, "nginx", 'S', 1, 100, 500, seconds * hz, 0);
  });
  ProcessCpuTable table;
  const sys::ProcReader reader(fs.root());
  UpdateProcessStat(table, reader, clock, 10, [] { return base::Result<std::string>("20\n"); });
  EXPECT_DOUBLE_EQ(table.getProcessStat(10).value(), 50);
  EXPECT_DOUBLE_EQ(table.getProcessStat(20).value(), 25);
  EXPECT_FALSE(table.getProcessStat(30).ok());

  UpdateCommonProcessStat(table, reader, clock, {{"nginx", 1}});
  EXPECT_DOUBLE_EQ(table.getProcessStat(30).value(), 100);
  EXPECT_EQ(GetPIDCPUPercent(reader, clock, 99), 0);  // gone
}

}  // namespace
}  // namespace agent::funcs
