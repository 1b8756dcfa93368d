// Simulated clock: sleepers wake on Advance and on stop.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/duration.h"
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

namespace agent::base {
namespace {

// Seconds from outside, however large or small, become a duration within [0, ten years]; a
// period is never zero.
TEST(Duration, SecondsAreClampedAndPeriodsNeverZero) {
  const auto tenYears = std::chrono::seconds(kMaxSeconds);
  const struct {
    int64_t seconds;
    std::chrono::nanoseconds plain, period;  // Seconds(s), PeriodSeconds(s, 60)
  } cases[] = {
      {INT64_MIN, std::chrono::seconds(0), std::chrono::seconds(60)},
      {-1, std::chrono::seconds(0), std::chrono::seconds(60)},
      {0, std::chrono::seconds(0), std::chrono::seconds(60)},
      {1, std::chrono::seconds(1), std::chrono::seconds(1)},
      {int64_t{1} << 31, tenYears, tenYears},
      {9'223'372'036, tenYears, tenYears},
      {18'446'744'074, tenYears, tenYears},
      {int64_t{1} << 55, tenYears, tenYears},
      {INT64_MAX, tenYears, tenYears},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Seconds(c.seconds), c.plain);
    EXPECT_EQ(PeriodSeconds(c.seconds, 60), c.period);
  }
  EXPECT_EQ(PeriodSeconds(0, 0), std::chrono::seconds(1));
}

}  // namespace
}  // namespace agent::base
