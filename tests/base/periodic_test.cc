// Periodic tasks on a loop: the grid with its one pending tick, the after-end mode, stopping at
// any point, and the process's loop (Asio) with a real pool.
#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_loop.h"
#include "base/work_pool.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

// A manual loop on a simulated clock, with the run times of one task in seconds after the start.
class PeriodicTest : public ::testing::Test {
 protected:
  // Moves the clock on by s seconds, one second at a time, running what falls due.
  void Step(int s) {
    for (int i = 0; i < s; ++i) {
      clock.Advance(1s);
      loop.RunDue();
    }
  }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Steady() - start).count();
  }

  SimClock clock;
  const Clock::SteadyPoint start = clock.Steady();
  ManualLoop loop{clock};
  InlineExecutor inline_;
  std::vector<int64_t> runs;
};

TEST_F(PeriodicTest, GridAfterTheFirstDelayDroppingMissedTicks) {
  Periodic p(loop, &inline_, {.period = 10s, .first = 3s},
             [&](std::stop_token) { runs.push_back(Now()); });
  loop.RunDue();
  Step(12);
  EXPECT_TRUE(runs.empty());  // the first run is one period after the first delay
  Step(1);
  EXPECT_EQ(runs, std::vector<int64_t>{13});
  clock.Advance(35s);  // three ticks' worth at once: one run, the missed ticks dropped
  loop.RunDue();
  EXPECT_EQ(runs, (std::vector<int64_t>{13, 48}));
  Step(4);  // the grid goes on: 53
  EXPECT_EQ(runs.size(), 2u);
  Step(1);
  EXPECT_EQ(runs, (std::vector<int64_t>{13, 48, 53}));
}

TEST_F(PeriodicTest, ARunThatOutlastsItsPeriodIsFollowedAtOnceThenTheGridResumes) {
  bool slow = true;
  Periodic p(loop, &inline_, {.period = 10s}, [&](std::stop_token) {
    runs.push_back(Now());
    if (std::exchange(slow, false)) clock.Advance(25s);  // this run takes 25 s
  });
  loop.RunDue();
  Step(10);
  EXPECT_EQ(runs, (std::vector<int64_t>{10, 35}));
  Step(4);
  EXPECT_EQ(runs.size(), 2u);
  Step(1);
  EXPECT_EQ(runs, (std::vector<int64_t>{10, 35, 40}));
}

TEST_F(PeriodicTest, AfterEndRunsAtOnceThenOnePeriodAfterEachRun) {
  bool slow = true;
  Periodic p(loop, &inline_, {.period = 10s, .afterEnd = true}, [&](std::stop_token) {
    runs.push_back(Now());
    if (std::exchange(slow, false)) clock.Advance(4s);
  });
  loop.RunDue();
  EXPECT_EQ(runs, std::vector<int64_t>{0});
  Step(9);  // the run took 4 s: the clock reads 13
  EXPECT_EQ(runs, std::vector<int64_t>{0});
  Step(1);  // 4 s of run, then 10 s
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 14}));
  Step(10);
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 14, 24}));
}

// A run that ends after its call returned (it waits for something else) holds back the next one
// until it says it is done; the ticks meanwhile are one pending tick.
TEST_F(PeriodicTest, ARunThatEndsLaterHoldsBackTheNext) {
  Periodic::Done finish;
  Periodic p(loop, &inline_, {.period = 10s}, [&](std::stop_token, Periodic::Done done) {
    runs.push_back(Now());
    finish = std::move(done);
  });
  loop.RunDue();
  Step(10);
  EXPECT_EQ(runs, std::vector<int64_t>{10});
  EXPECT_TRUE(p.Running());
  Step(25);  // two ticks pass while the run is under way
  EXPECT_EQ(runs, std::vector<int64_t>{10});
  std::exchange(finish, nullptr)();
  loop.RunDue();
  EXPECT_EQ(runs, (std::vector<int64_t>{10, 35}));  // the one pending tick, at once
  std::exchange(finish, nullptr)();
  Step(5);
  EXPECT_EQ(runs, (std::vector<int64_t>{10, 35, 40}));  // then the grid
  p.Stop();
  std::exchange(finish, nullptr)();  // the run under way ends, so the task can be destroyed
}

TEST_F(PeriodicTest, StoppedNoRunStartsAndTheRunUnderWaySeesItsToken) {
  bool sawStop = false;
  Periodic* self = nullptr;
  Periodic p(loop, &inline_, {.period = 5s}, [&](std::stop_token st) {
    runs.push_back(Now());
    self->Stop();
    sawStop = st.stop_requested();
  });
  self = &p;
  loop.RunDue();
  Step(5);
  EXPECT_EQ(runs, std::vector<int64_t>{5});
  EXPECT_TRUE(sawStop);
  Step(30);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_FALSE(loop.Next().has_value());  // no timer left behind
}

TEST_F(PeriodicTest, AZeroPeriodNeverSpins) {
  Periodic p(loop, &inline_, {.period = Clock::Duration::zero()},
             [&](std::stop_token) { runs.push_back(Now()); });
  loop.RunDue();
  // RunDue runs until nothing is due: with a zero period it would never return.
  clock.Advance(1s);
  EXPECT_LE(loop.RunDue(), 2u);
}

// Timers run by deadline, equal deadlines in the order they were set, posted work first; a
// cancelled timer never runs.
TEST(ManualLoop, DeadlinesOrderAndCancel) {
  SimClock clock;
  ManualLoop loop(clock);
  std::vector<std::string> ran;
  const auto t0 = clock.Steady();
  loop.At(t0 + 2s, [&] { ran.push_back("b"); });
  loop.At(t0 + 1s, [&] { ran.push_back("a"); });
  loop.At(t0 + 2s, [&] { ran.push_back("c"); });
  const auto gone = loop.At(t0 + 1s, [&] { ran.push_back("cancelled"); });
  loop.Post([&] { ran.push_back("posted"); });
  loop.Cancel(gone);
  EXPECT_EQ(loop.RunDue(), 1u);
  clock.Advance(2s);
  EXPECT_EQ(loop.RunDue(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "a", "b", "c"}));
  // Work that sets a timer already due runs within the same step.
  loop.Post([&] { loop.At(clock.Steady(), [&] { ran.push_back("chained"); }); });
  EXPECT_EQ(loop.RunDue(), 2u);
  EXPECT_EQ(ran.back(), "chained");
}

// The process loop wakes once for timers close together: at the last of those due within the
// slack of the first, so none runs early and none more than the slack late.
TEST(LoopQueue, TimersCloseTogetherShareOneWakeUp) {
  LoopQueue q;
  const Clock::SteadyPoint t0{};
  EXPECT_FALSE(q.NextWithin(10ms));
  const auto first = q.Add(t0 + 1s, [] {});
  q.Add(t0 + 1s + 4ms, [] {});
  q.Add(t0 + 1s + 10ms, [] {});
  q.Add(t0 + 1s + 11ms, [] {});
  EXPECT_EQ(q.NextWithin(10ms), t0 + 1s + 10ms);
  EXPECT_EQ(q.NextWithin(0ms), t0 + 1s);
  q.Cancel(first);
  EXPECT_EQ(q.NextWithin(10ms), t0 + 1s + 11ms);
  EXPECT_EQ(q.TakeDue(t0 + 1s + 11ms).size(), 3u);
}

// The process's loop: an io_context on a thread, jobs on a pool; a slow job is not run twice at
// once and stopping waits for it.
TEST(PeriodicOnAsio, JobsOnThePoolNeverOverlapAndStopWaitsForTheRunUnderWay) {
  boost::asio::io_context io;
  AsioLoop loop(io);
  WorkPool pool("test-pool", 2, 1s);
  std::atomic<int> inFlight{0}, maxInFlight{0}, runs{0};
  auto p = std::make_unique<Periodic>(loop, &pool, Periodic::Options{.period = 5ms},
                                      [&](std::stop_token) {
                                        const int now = ++inFlight;
                                        maxInFlight = std::max(maxInFlight.load(), now);
                                        std::this_thread::sleep_for(12ms);
                                        --inFlight;
                                        ++runs;
                                      });
  auto guard = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  while (runs.load() < 5) std::this_thread::sleep_for(1ms);
  p.reset();  // stops and waits
  const int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
  EXPECT_EQ(maxInFlight.load(), 1);
  guard.reset();
  io.stop();
  t.join();
}

}  // namespace
}  // namespace agent::base
