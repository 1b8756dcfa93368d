// The collection scheduler: the group table, one pass (stamping, counters, failing collectors),
// the group task's timing on a simulated clock, and Collect's start rule.
#include "cron/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "base/loop.h"
#include "config/config.h"
#include "cron/history.h"
#include "support/counting_executor.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::cron {
namespace {

class CaptureSink final : public Sink {
 public:
  bool Put(define::MetricValue v, std::stop_token) override {
    std::lock_guard lock(mu_);
    samples_.push_back(std::move(v));
    return true;
  }
  std::vector<define::MetricValue> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  mutable std::mutex mu_;  // guards samples_
  std::vector<define::MetricValue> samples_;
};

base::SimClock* passClock = nullptr;  // lets a collector make time pass during its pass
std::atomic<int> calls{0};

funcs::Items twoSamples() {
  ++calls;
  define::MetricValue a, b;
  a.Metric = "a";
  b.Metric = "b";
  if (passClock) passClock->Advance(std::chrono::milliseconds(2500));
  return std::vector{a, b};
}
// A pass that takes 25 s the first time it runs.
std::atomic<bool> slowDone{false};
funcs::Items slowOnce() {
  ++calls;
  if (!slowDone.exchange(true) && passClock) passClock->Advance(std::chrono::seconds(25));
  define::MetricValue s;
  s.Metric = "s";
  return std::vector{s};
}
funcs::Items failing() { return std::nullopt; }
funcs::Items empty() { return std::vector<define::MetricValue>{}; }
funcs::Items oneSample() {
  define::MetricValue c;
  c.Metric = "c";
  return std::vector{c};
}

void useConfig(const std::function<void(config::GlobalConfig&)>& edit) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.0.0.7";
  cfg->Transfer.Enabled = true;
  edit(*cfg);
  config::Publish(cfg);
}

// Waits in real time (up to 5 s) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

CronEnv simEnv(base::SimClock& clock, int64_t offset, CollectCounters* counters = nullptr) {
  CronEnv env;
  env.clock = &clock;
  env.rand = [offset](int64_t n) { return std::min(offset, n - 1); };
  if (counters) env.counters = counters;
  return env;
}

TEST(BuildMappers, FifteenGroupsWithTheirIntervals) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 30;
  cfg.Interval = {.Cpu = 1, .Net = 0, .Mem = -5, .Load = 15, .DiskIo = 20, .Agent = 0};
  metrics::GaugeSet gauges;
  funcs::WatchLists watch;
  CollectorState state(gauges, watch);
  const auto m = BuildMappers(cfg, state);
  ASSERT_EQ(m.size(), kGroupCount);
  const int64_t want[] = {30, 20, 30, 15, 60, 1, 60, 30, 60, 30, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < kGroupCount; ++i) EXPECT_EQ(m[i].Interval, want[i]) << "group " << i + 1;
  // Which collectors sit in which row, in calling order: a swapped row shows here.
  const std::vector<std::vector<std::string>> names = {
      {"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"},
      {"IOStatsMetrics"},
      {"Top", "SocketStatSummaryMetrics"},
      {"LoadAvgMetrics"},
      {"MemMetrics"},
      {"CpuMetrics"},
      {"NetMetrics"},
      {"DfMetrics"},
      {"AgentMetrics"},
      {"ProcessPercent"},
      {"AgentAddrResolution"},
      {"AgentRetry"},
      {"FilledDataMetrics"},
      {"KernelLog"},
      {"OpenFileNum"},
  };
  for (size_t i = 0; i < kGroupCount; ++i) {
    std::vector<std::string> got;
    for (const auto& f : m[i].Fs) got.push_back(GetFunctionName(f));
    EXPECT_EQ(got, names[i]) << "group " << i + 1;
  }
  // Only the groups of kernel counters run on the loop: a process, filesystem or command reader
  // there could hold every timer of the agent.
  const bool neverWaits[] = {false, true,  false, true,  true,  true,  true, false,
                             false, false, false, false, false, false, false};
  for (size_t i = 0; i < kGroupCount; ++i) {
    EXPECT_EQ(m[i].NeverWaits, neverWaits[i]) << "group " << i + 1;
  }
}

TEST(BuildMappers, CollectorsWorkOverTheirOwnState) {
  config::GlobalConfig cfg;
  metrics::GaugeSet gauges;
  funcs::WatchLists watch;
  CollectorState state(gauges, watch);
  const auto m = BuildMappers(cfg, state);
  const NamedCollector& cpu = m[5].Fs[0];
  EXPECT_EQ(cpu.Fn(), funcs::Items(std::vector<define::MetricValue>{}));  // no history yet
  for (const char* snap : {"before", "after"}) {
    ASSERT_TRUE(
        funcs::UpdateCpuStat(state.cpu,
                             base::Root(std::string(AGENT_FIXTURES "/proc_stat_four_cpus/") + snap))
            .ok());
  }
  EXPECT_EQ(cpu.Fn()->size(), 54u);
  EXPECT_EQ(gauges.cpu_usage.SeriesCount(), 5u);

  // Another state starts from nothing: no history or gauge is shared.
  metrics::GaugeSet otherGauges;
  CollectorState other(otherGauges, watch);
  EXPECT_TRUE(BuildMappers(cfg, other)[5].Fs[0].Fn()->empty());
  EXPECT_EQ(otherGauges.cpu_usage.SeriesCount(), 0u);
}

TEST(InitDataHistory, RefreshesTheStateFromItsRoot) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "proc/net");
  std::filesystem::copy_file(AGENT_FIXTURES "/proc_stat_four_cpus/before/proc/stat",
                             dir / "proc/stat");
  std::ofstream(dir / "proc/diskstats") << "   8 0 sda 5 0 16 1 2 0 8 3 0 4 4 0 0 0 0 0 0\n";
  std::ofstream(dir / "proc/net/dev") << "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  useConfig([](auto& c) {
    c.Interval.Net = 0;
    c.Interval.Agent = 0;
    c.Transfer.Interval = 0;
  });
  metrics::GaugeSet gauges;
  funcs::WatchLists watch;
  watch.Replace({{"nginx", 1}}, {});  // something watched, so the process table is read
  // A watched process without a stat file: its CPU reads 0 at once, without the second's pause.
  const auto addWatched = [&](int pid) {
    std::filesystem::create_directories(dir / "proc" / std::to_string(pid));
    std::ofstream(dir / "proc" / std::to_string(pid) / "cmdline") << std::string("nginx\0", 6);
  };
  addWatched(30);
  base::SimClock clock;
  CollectorState state(gauges, watch, base::Root(dir.path().string()), "6.1.0", clock);
  state.ownPid = 4242;  // not in the fixture: its CPU reads 0 at once
  state.updater = [] { return base::Result<std::string>::Error("process not exist"); };
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  auto histories = InitDataHistory(state, loop, pool);
  loop.RunDue();
  // The first refreshes happened at once; the kernel-log watcher waits for its rules.
  EXPECT_FALSE(state.cpu.Prepared());
  EXPECT_EQ(state.disk.Snapshot().size(), 1u);
  EXPECT_EQ(state.net.Snapshot().size(), 1u);
  EXPECT_EQ(state.processCpu.getProcessStat(4242).value(), 0);
  EXPECT_EQ(state.processCpu.getProcessStat(30).value(), 0);
  // The defaults are written back.
  EXPECT_EQ(config::Get()->Interval.Net, 60);
  EXPECT_EQ(config::Get()->Interval.Agent, 10);
  EXPECT_EQ(config::Get()->Transfer.Interval, 60);

  clock.Advance(std::chrono::seconds(1));  // CPU and disks every second
  loop.RunDue();
  EXPECT_TRUE(state.cpu.Prepared());
  EXPECT_TRUE(state.disk.Snapshot().at("sda")[1].has_value());
  EXPECT_FALSE(state.net.Snapshot().at("eth0")[1]);
  addWatched(31);
  for (int i = 0; i < 28; ++i) {
    clock.Advance(std::chrono::seconds(1));
    loop.RunDue();
  }
  EXPECT_FALSE(state.processCpu.getProcessStat(31).ok());
  clock.Advance(std::chrono::seconds(1));  // watched processes every half transfer.interval
  loop.RunDue();
  EXPECT_TRUE(state.processCpu.getProcessStat(31).ok());
  for (int i = 0; i < 29; ++i) {
    clock.Advance(std::chrono::seconds(1));
    loop.RunDue();
  }
  EXPECT_FALSE(state.net.Snapshot().at("eth0")[1]);
  clock.Advance(std::chrono::seconds(1));  // interfaces every interval.net
  loop.RunDue();
  EXPECT_TRUE(state.net.Snapshot().at("eth0")[1].has_value());
}

// A kernel line of the system log stamped t (local time, as syslog writes it).
std::string kernelLine(int64_t t, const std::string& message) {
  const std::time_t tt = t;
  std::tm local{};
  ::localtime_r(&tt, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  return std::string(stamp) + " web1 kernel: " + message + "\n";
}

TEST(InitDataHistory, StartsTheKernelLogWatcherOnTheLoopWithItsPositionWriter) {
  testsupport::TempDir dir;
  useConfig([&](auto& c) { c.Log.LogDir = dir.path().string(); });
  std::filesystem::create_directories(dir / "var/log");
  const auto messages = dir / "var/log/messages";
  std::ofstream(messages) << kernelLine(1'699'999'999, "Out of memory: Killed process 9");
  metrics::GaugeSet gauges;
  funcs::WatchLists watch;
  base::SimClock clock;  // at 1,700,000,000
  CollectorState state(gauges, watch, base::Root(dir.path().string()), "6.1.0", clock);
  state.updater = [] { return base::Result<std::string>::Error("process not exist"); };
  klog::KlogConfCache rules;
  ::tolvik3::KernelLogConfResponse answer;
  auto* rule = answer.add_klogconfs();
  rule->set_name("Out of memory");
  rule->set_shortname("oom");
  ASSERT_EQ(rules.UpdateKlogConfCache(answer), 1u);
  rules.SetInited(true);
  state.kernelLog.rules = &rules;

  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  auto histories = InitDataHistory(state, loop, pool);
  loop.RunDue();
  // The watcher reads /var/log/messages under the root, on the loop; the collector of group 14
  // reports it.
  const auto groups = BuildMappers(*config::Get(), state);
  ASSERT_EQ(groups[13].Fs.size(), 1u);
  EXPECT_EQ(GetFunctionName(groups[13].Fs[0]), "KernelLog");
  auto matched = [&] {
    return eventually([&] {
      loop.RunDue();
      const auto got = groups[13].Fs[0].Fn().value();
      return got.size() == 1 && got[0].Value == 1 && got[0].Tags == "type=oom";
    });
  };
  ASSERT_TRUE(matched());

  // The position is written a second later, not for every line.
  const auto record = dir / "kernel.record";
  EXPECT_FALSE(std::filesystem::exists(record));
  clock.Advance(std::chrono::milliseconds(999));
  loop.RunDue();
  EXPECT_FALSE(std::filesystem::exists(record));
  clock.Advance(std::chrono::milliseconds(1));
  loop.RunDue();
  EXPECT_EQ(testsupport::ReadFile(record), "1699999999");

  // And once more when the watcher stops.
  std::ofstream(messages, std::ios::app) << kernelLine(1'700'000'001, "Out of memory again");
  ASSERT_TRUE(matched());
  histories.kernelLog->Stop();
  EXPECT_EQ(testsupport::ReadFile(record), "1700000001");
}

TEST(RunPass, StampsEverySampleWithOneTimestampAndCounts) {
  useConfig([](auto&) {});
  base::SimClock clock;
  passClock = &clock;
  CollectCounters counters;
  FuncsAndInterval group{{{"failing", &failing},
                          {"twoSamples", &twoSamples},
                          {"empty", &empty},
                          {"oneSample", &oneSample}},
                         15};
  CaptureSink sink;
  const int64_t start = clock.NowUnix();
  EXPECT_EQ(RunPass(group, sink, simEnv(clock, 0, &counters)), 3u);
  passClock = nullptr;

  const auto got = sink.samples();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Metric, "a");
  EXPECT_EQ(got[2].Metric, "c");
  for (const auto& v : got) {
    EXPECT_EQ(v.Endpoint, "10.0.0.7");
    EXPECT_EQ(v.Timestamp, start);  // the pass lasted 2.5 s; all share its start
    EXPECT_EQ(v.Frequency, 15);
  }
  EXPECT_EQ(counters.BuiltInProcessNum.load(), 3);
  EXPECT_EQ(counters.BuiltInCurrentLatency.load(), 2500);
  EXPECT_EQ(counters.BuiltInMaxLatency.load(), 2500);
  EXPECT_EQ(counters.LastUploadTime.load(), clock.NowUnix());
}

TEST(RunPass, NothingCollectedLeavesLastUploadTime) {
  useConfig([](auto&) {});
  base::SimClock clock(base::Clock::TimePoint(std::chrono::seconds(1'800'000'000)));
  CollectCounters counters;
  counters.LastUploadTime = 42;
  CaptureSink sink;
  EXPECT_EQ(
      RunPass({{{"empty", &empty}, {"failing", &failing}}, 60}, sink, simEnv(clock, 0, &counters)),
      0u);
  EXPECT_EQ(counters.LastUploadTime.load(), 42);
}

// One group's periodic task on a loop the test steps, with the random offset fixed, passes run
// in the stepping thread and the samples captured.
class GroupTask {
 public:
  // offset < 0: the largest offset the task may draw (n - 1 of rand(n)).
  GroupTask(const char* name, funcs::Items (*collector)(), int64_t interval, int64_t offset) {
    useConfig([](auto&) {});
    calls = 0;
    CronEnv env;
    env.clock = &clock;
    env.rand = [offset](int64_t n) { return offset < 0 ? n - 1 : offset; };
    std::vector<FuncsAndInterval> groups{{{{name, collector}}, interval}};
    tasks_ = Collect(groups, sink, loop, pool_, env);
    loop.RunDue();
    clock.Advance(std::chrono::seconds(1));  // the second every group waits first
    loop.RunDue();
  }
  ~GroupTask() { tasks_.clear(); }
  // Moves the clock by s seconds and runs what became due.
  void Step(int64_t s) {
    clock.Advance(std::chrono::seconds(s));
    loop.RunDue();
  }
  // Timestamps of the samples so far, in seconds after the start.
  std::vector<int64_t> Stamps() const {
    std::vector<int64_t> out;
    for (const auto& v : sink.samples()) out.push_back(v.Timestamp - t0);
    return out;
  }

  base::SimClock clock;
  base::ManualLoop loop{clock};
  CaptureSink sink;
  const int64_t t0 = clock.NowUnix() + 1;

 private:
  base::InlineExecutor pool_;
  std::vector<std::unique_ptr<base::Periodic>> tasks_;
};

TEST(CollectTask, OffsetThenOnePassPerTickDroppingMissedTicks) {
  GroupTask t("oneSample", &oneSample, 10, 3);
  t.Step(3);  // the random offset
  t.Step(9);
  EXPECT_EQ(t.Stamps().size(), 0u);  // the first tick is one full interval after the offset
  t.Step(1);
  EXPECT_EQ(t.Stamps(), std::vector<int64_t>{13});

  t.Step(35);  // three ticks' worth at once: one pass, the missed ticks are dropped
  EXPECT_EQ(t.Stamps(), (std::vector<int64_t>{13, 48}));
  t.Step(4);  // the next tick stays on the grid: t0 + 53
  EXPECT_EQ(t.Stamps().size(), 2u);
  t.Step(1);
  EXPECT_EQ(t.Stamps(), (std::vector<int64_t>{13, 48, 53}));
}

TEST(CollectTask, PassThatOutlastsItsIntervalIsFollowedAtOnceThenTheGridResumes) {
  slowDone = false;
  GroupTask t("slowOnce", &slowOnce, 10, 0);
  passClock = &t.clock;
  t.Step(10);  // the first pass lasts 25 s; the one pending tick is taken at once
  EXPECT_EQ(t.Stamps(), (std::vector<int64_t>{10, 35}));
  t.Step(4);  // then the grid: t0 + 40
  EXPECT_EQ(t.Stamps().size(), 2u);
  t.Step(1);
  passClock = nullptr;
  EXPECT_EQ(t.Stamps(), (std::vector<int64_t>{10, 35, 40}));
}

TEST(CollectTask, WallClockSteppedBackKeepsTheSchedule) {
  GroupTask t("oneSample", &oneSample, 10, 0);
  t.Step(10);
  t.clock.StepWall(-std::chrono::hours(1));  // an administrator sets the clock back
  t.Step(10);                                // the next pass still comes one interval later
  t.Step(10);
  // Samples carry the wall clock as it reads at each pass.
  EXPECT_EQ(t.Stamps(), (std::vector<int64_t>{10, 20 - 3600, 30 - 3600}));
}

// A sink that keeps each pass's samples until the test lets them on, as a full send queue does.
class HeldSink final : public Sink {
 public:
  bool Put(define::MetricValue, std::stop_token) override { return true; }
  void Offer(std::vector<define::MetricValue> items, std::function<void()> taken) override {
    offered += items.size();
    held.push_back(std::move(taken));
  }
  size_t offered = 0;
  std::vector<std::function<void()>> held;
};

// A pass whose samples wait for room holds back the next pass: no second pass piles up behind
// a full queue, and the one pending tick follows once room came.
TEST(CollectTask, APassWaitingForRoomHoldsBackTheNext) {
  useConfig([](auto&) {});
  base::SimClock clock;
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  HeldSink sink;
  CollectCounters counters;
  std::vector<FuncsAndInterval> groups{{{{"oneSample", &oneSample}}, 10}};
  auto tasks = Collect(groups, sink, loop, pool, simEnv(clock, 0, &counters));
  loop.RunDue();
  clock.Advance(std::chrono::seconds(11));
  loop.RunDue();
  ASSERT_EQ(sink.held.size(), 1u);
  EXPECT_EQ(counters.LastUploadTime.load(), 0);
  clock.Advance(std::chrono::seconds(30));
  loop.RunDue();
  EXPECT_EQ(sink.held.size(), 1u);  // still one pass under way
  sink.held[0]();
  loop.RunDue();
  EXPECT_EQ(counters.LastUploadTime.load(), clock.NowUnix());
  ASSERT_EQ(sink.held.size(), 2u);  // the pending tick, at once
  EXPECT_EQ(sink.offered, 2u);
  sink.held[1]();
  tasks.clear();
}

// Intervals as large as a configuration or an answer may hold neither wrap nor spin: the first
// pass comes after the largest offset plus one interval (below 1: 60 s; above ten years: ten
// years), not a second earlier, and nothing runs meanwhile.
TEST(CollectTask, IntervalsOfAnySizeNeitherWrapNorSpin) {
  const int64_t tenYears = base::kMaxSeconds;
  const struct {
    int64_t interval;
    int64_t period;  // what the task waits between passes
  } cases[] = {{0, 60},
               {1, 1},
               {86'400, 86'400},
               {int64_t{1} << 31, tenYears},
               {9'223'372'036, tenYears},
               {18'446'744'074, tenYears},
               {int64_t{1} << 55, tenYears},
               {INT64_MAX, tenYears}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    GroupTask t("oneSample", &oneSample, c.interval, -1);
    EXPECT_EQ(t.loop.RunDue(), 0u);
    t.Step(c.period - 1);  // the largest offset
    t.Step(c.period - 1);
    EXPECT_TRUE(t.Stamps().empty());
    EXPECT_EQ(t.loop.RunDue(), 0u);  // nothing spins
    t.Step(1);
    EXPECT_EQ(t.Stamps().size(), 1u);
  }
}

TEST(Collect, GroupsThatNeverWaitPassOnTheLoopAndTheOthersOnThePool) {
  useConfig([](auto&) {});
  base::SimClock clock;
  base::ManualLoop loop{clock};
  testsupport::CountingExecutor pool;
  CaptureSink sink;
  std::vector<FuncsAndInterval> groups(2);
  groups[0].Fs = {{"oneSample", &oneSample}};
  groups[0].Interval = 10;
  groups[0].NeverWaits = true;
  auto tasks = Collect(groups, sink, loop, pool, simEnv(clock, 0));
  loop.RunDue();
  clock.Advance(std::chrono::seconds(11));
  loop.RunDue();
  EXPECT_EQ(sink.samples().size(), 1u);
  EXPECT_EQ(pool.jobs, 0);
  groups[0].NeverWaits = false;
  tasks = Collect(groups, sink, loop, pool, simEnv(clock, 0));
  loop.RunDue();
  clock.Advance(std::chrono::seconds(11));
  loop.RunDue();
  EXPECT_EQ(pool.jobs, 1);
}

TEST(Collect, StartsOnlyGroupsWithCollectorsAndNothingWhenDisabled) {
  base::SimClock clock;
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  CaptureSink sink;
  std::vector<FuncsAndInterval> mappers(kGroupCount);
  mappers[5].Fs = {{"oneSample", &oneSample}};
  mappers[7].Fs = {{"empty", &empty}};

  useConfig([](auto& c) { c.Transfer.Enabled = false; });
  EXPECT_EQ(Collect(mappers, sink, loop, pool, simEnv(clock, 0)).size(), 0u);
  useConfig([](auto&) {});
  EXPECT_EQ(Collect(mappers, sink, loop, pool, simEnv(clock, 0)).size(), 2u);
}

}  // namespace
}  // namespace agent::cron
