// A clock that tells the time and can wait: the real one for the agent, a simulated one for
// tests. Two readings: the wall clock (sample timestamps, file names, log lines) and the
// monotonic clock (schedules, pauses, ages of in-memory entries, latencies). Waits always run
// on the monotonic clock, so a wall clock stepped back or forward never moves a schedule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace agent::base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  using SteadyPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time.
  virtual TimePoint Now() const = 0;
  // Monotonic time: never goes back, unaffected by changes of the wall clock.
  virtual SteadyPoint Steady() const = 0;
  // Waits for d of monotonic time. Returns false at once when stop is requested (before or
  // during the wait).
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;
  // Waits until the monotonic time t. Same return rule as SleepFor.
  bool SleepUntil(SteadyPoint t, std::stop_token stop = {}) { return SleepFor(t - Steady(), stop); }
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The process clock: system and steady time, waits interruptible by a stop token. Thread-safe.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyPoint Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
};

// The clock every component uses unless a test injects another.
Clock& SystemClock();

// A clock that moves only when Advance (both readings) or StepWall (the wall reading alone) is
// called; sleepers wake when the monotonic reading reaches their deadline. Thread-safe: tests
// advance it from one thread while tasks sleep on it in others.
class SimClock final : public Clock {
 public:
  explicit SimClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() const override;
  SteadyPoint Steady() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  // Moves time forward and wakes every sleeper whose deadline has passed.
  void Advance(Duration d);
  // Sets the wall clock by d (negative: back), as an administrator or NTP step would; the
  // monotonic reading and the sleepers are not affected.
  void StepWall(Duration d);
  // Number of tasks waiting in SleepFor whose deadline has not been reached yet (lets a test
  // wait until a task is parked again after an Advance woke it).
  int Sleepers() const;
  // Blocks (in real time, up to timeout) until at least n tasks sleep. Returns whether they do.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;  // guards now_, steady_ and deadlines_
  TimePoint now_;
  SteadyPoint steady_;
  std::multiset<SteadyPoint> deadlines_;  // of sleepers not yet due
  mutable std::condition_variable_any cv_;
};

// The shortest period of a periodic task: a zero period would run without end.
inline constexpr Clock::Duration kMinPeriod = std::chrono::milliseconds(1);

}  // namespace agent::base
