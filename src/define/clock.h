// A clock that tells the time and can wait: the real one for the agent, a simulated one for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace agent::define {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time.
  virtual TimePoint Now() const = 0;
  // Waits for d. Returns false at once when stop is requested (before or during the wait).
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;
  // Waits until t (wall clock). Same return rule as SleepFor.
  bool SleepUntil(TimePoint t, std::stop_token stop = {}) { return SleepFor(t - Now(), stop); }
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The process clock: system time, waits interruptible by a stop token. Thread-safe.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
};

// The clock every component uses unless a test injects another.
Clock& SystemClock();

// A clock that moves only when Advance is called; sleepers wake when their deadline is reached.
// Thread-safe: tests advance it from one thread while tasks sleep on it in others.
class SimClock final : public Clock {
 public:
  explicit SimClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  // Moves time forward and wakes every sleeper whose deadline has passed.
  void Advance(Duration d);
  // Number of tasks waiting in SleepFor whose deadline has not been reached yet (lets a test
  // wait until a task is parked again after an Advance woke it).
  int Sleepers() const;
  // Blocks (in real time, up to timeout) until at least n tasks sleep. Returns whether they do.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;  // guards now_ and deadlines_
  TimePoint now_;
  std::multiset<TimePoint> deadlines_;  // of sleepers not yet due
  mutable std::condition_variable_any cv_;
};

}  // namespace agent::define
