// Real and simulated clocks.
#include "define/clock.h"

namespace agent::define {

// Implements a clock that waits in real time and one whose time moves only through Advance. In
// both, a stop requested beforehand makes SleepFor return false, and otherwise a wait of zero or
// less returns true without blocking.
bool RealClock::SleepFor(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wake-up does not end the wait; only the timeout or a
  // stop does.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  // Never destroyed: tasks (the log writer among them) may still ask it the time during exit.
  static RealClock* clock = new RealClock();
  return *clock;
}

SimClock::SimClock(TimePoint start) : now_(start) {}

Clock::TimePoint SimClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool SimClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  // Fixed in simulated time: after a sleep of 60 s, advancing by 59 s leaves the sleeper waiting
  // and one more second releases it.
  const TimePoint deadline = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void SimClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int SimClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool SimClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace agent::define
