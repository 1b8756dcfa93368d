// Simulated clock: sleepers wake on Advance and on stop.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/tasks.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(SimClock, SleeperWakesOnlyWhenDeadlinePasses) {
  SimClock clock;
  std::atomic<int> ticks{0};
  TaskGroup tasks;
  tasks.Start("ticker", [&](std::stop_token st) {
    while (clock.SleepFor(60s, st)) ++ticks;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  EXPECT_EQ(ticks.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks.load(), 1);
  tasks.StopAll();  // a parked sleeper returns false on stop and the loop ends
  EXPECT_EQ(ticks.load(), 1);
}

TEST(RealClock, StopInterruptsALongSleep) {
  std::stop_source src;
  std::thread t([&] { std::this_thread::sleep_for(10ms), src.request_stop(); });
  EXPECT_FALSE(SystemClock().SleepFor(1h, src.get_token()));
  t.join();
}

}  // namespace
}  // namespace agent::base
