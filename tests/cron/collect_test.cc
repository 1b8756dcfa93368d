// The collection scheduler: the group table, one pass (stamping, counters, failing collectors),
// the group task's timing on a simulated clock, and Collect's start rule.
#include "cron/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/config.h"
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

define::SimClock* passClock = nullptr;  // lets a collector make time pass during its pass
std::atomic<int> calls{0};

funcs::Items twoSamples() {
  ++calls;
  define::MetricValue a, b;
  a.Metric = "a";
  b.Metric = "b";
  if (passClock) passClock->Advance(std::chrono::milliseconds(2500));
  return std::vector{a, b};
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

CronEnv simEnv(define::SimClock& clock, int64_t offset) {
  CronEnv env;
  env.clock = &clock;
  env.rand = [offset](int64_t n) { return std::min(offset, n - 1); };
  return env;
}

TEST(BuildMappers, FifteenGroupsWithTheirIntervals) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 30;
  cfg.Interval = {.Cpu = 1, .Net = 0, .Mem = -5, .Load = 15, .DiskIo = 20, .Agent = 0};
  const auto m = BuildMappers(cfg);
  ASSERT_EQ(m.size(), kGroupCount);
  const int64_t want[] = {30, 20, 30, 15, 60, 1, 60, 30, 60, 30, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < kGroupCount; ++i) EXPECT_EQ(m[i].Interval, want[i]) << "group " << i + 1;
  ASSERT_EQ(m[5].Fs.size(), 1u);
  EXPECT_EQ(GetFunctionName(m[5].Fs[0]), "CpuMetrics");
}

TEST(RunPass, StampsEverySampleWithOneTimestampAndCounts) {
  useConfig([](auto&) {});
  define::SimClock clock;
  passClock = &clock;
  const int64_t produced = BuiltInProcesNum.load();
  FuncsAndInterval group{{{"failing", &failing},
                          {"twoSamples", &twoSamples},
                          {"empty", &empty},
                          {"oneSample", &oneSample}},
                         15};
  CaptureSink sink;
  const int64_t start = clock.NowUnix();
  EXPECT_EQ(RunPass(group, sink, simEnv(clock, 0)), 3u);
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
  EXPECT_EQ(BuiltInProcesNum.load() - produced, 3);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 2500);
  EXPECT_GE(BuiltInMaxLatency.load(), 2500);
  EXPECT_EQ(LastUploadTime.load(), clock.NowUnix());
}

TEST(RunPass, NothingCollectedLeavesLastUploadTime) {
  useConfig([](auto&) {});
  define::SimClock clock(define::Clock::TimePoint(std::chrono::seconds(1'800'000'000)));
  const int64_t last = LastUploadTime.load();
  CaptureSink sink;
  EXPECT_EQ(RunPass({{{"empty", &empty}, {"failing", &failing}}, 60}, sink, simEnv(clock, 0)), 0u);
  EXPECT_EQ(LastUploadTime.load(), last);
}

// A simulated clock that counts the waits begun on it, so a test knows when a task has gone
// back to sleep after being woken.
class CountingClock final : public define::Clock {
 public:
  TimePoint Now() const override { return sim.Now(); }
  bool SleepFor(Duration d, std::stop_token stop = {}) override {
    ++waits;
    return sim.SleepFor(d, stop);
  }
  // Advances by s seconds once the task sleeps; when that wakes it, waits until it sleeps again.
  void Step(int s, bool wakes = true) {
    ASSERT_TRUE(eventually([&] { return sim.Sleepers() == 1; }));
    const int before = waits.load();
    sim.Advance(std::chrono::seconds(s));
    if (!wakes) return;
    ASSERT_TRUE(eventually([&] { return waits.load() > before && sim.Sleepers() == 1; }));
  }
  define::SimClock sim;
  std::atomic<int> waits{0};
};

TEST(CollectTask, OffsetThenOnePassPerTickDroppingMissedTicks) {
  useConfig([](auto&) {});
  CountingClock clock;
  CaptureSink sink;
  calls = 0;
  FuncsAndInterval group{{{"twoSamples", &twoSamples}}, 10};
  CronEnv env;
  env.clock = &clock;
  env.rand = [](int64_t) { return int64_t{3}; };
  const int64_t t0 = clock.NowUnix();
  std::jthread task([&](std::stop_token st) { collect(group, sink, env, st); });

  clock.Step(3);  // the random offset
  clock.Step(9, false);
  EXPECT_EQ(calls.load(), 0);  // the first tick is one full interval after the offset
  clock.Step(1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sink.samples().back().Timestamp, t0 + 13);

  clock.Step(35);  // three ticks' worth at once: one pass, the missed ticks are dropped
  EXPECT_EQ(calls.load(), 2);
  clock.Step(4, false);  // the next tick stays on the grid: t0 + 53
  EXPECT_EQ(calls.load(), 2);
  clock.Step(1);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(sink.samples().back().Timestamp, t0 + 53);
}

TEST(Collect, StartsOnlyGroupsWithCollectorsAndNothingWhenDisabled) {
  define::SimClock clock;
  CaptureSink sink;
  std::vector<FuncsAndInterval> mappers(kGroupCount);
  mappers[5].Fs = {{"oneSample", &oneSample}};
  mappers[7].Fs = {{"empty", &empty}};

  auto run = [&](define::TaskGroup& tasks) {
    size_t started = 0;
    std::thread t([&] { started = Collect(mappers, sink, tasks, simEnv(clock, 0)); });
    EXPECT_TRUE(clock.WaitForSleepers(1));  // Collect waits one second first
    clock.Advance(std::chrono::seconds(1));
    t.join();
    return started;
  };
  {
    useConfig([](auto& c) { c.Transfer.Enabled = false; });
    define::TaskGroup tasks;
    EXPECT_EQ(run(tasks), 0u);
    EXPECT_EQ(tasks.Size(), 0u);
  }
  {
    useConfig([](auto&) {});
    define::TaskGroup tasks;
    EXPECT_EQ(run(tasks), 2u);
    EXPECT_EQ(tasks.Size(), 2u);
  }
}

}  // namespace
}  // namespace agent::cron
