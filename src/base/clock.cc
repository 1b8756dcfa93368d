// Real and simulated clocks.
#include "base/clock.h"

#include <algorithm>

namespace agent::base {

bool RealClock::SleepFor(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_for measures on the steady clock.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  // Never destroyed: tasks (the log writer among them) may still ask it the time during exit.
  static RealClock* clock = new RealClock();
  return *clock;
}

SimClock::SimClock(TimePoint start) : now_(start), steady_(std::chrono::hours(1000)) {}

Clock::TimePoint SimClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SteadyPoint SimClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool SimClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  const SteadyPoint deadline = steady_ + d;
  deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
  if (!reached) {
    // Stopped early: Advance has not removed this deadline, so drop it here.
    auto it = deadlines_.find(deadline);
    if (it != deadlines_.end()) deadlines_.erase(it);
    cv_.notify_all();
  }
  return reached;
}

void SimClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  steady_ += d;
  // Sleepers that are now due stop counting at once, before their threads run again.
  deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(steady_));
  cv_.notify_all();
}

void SimClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

int SimClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(deadlines_.size());
}

bool SimClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(deadlines_.size()) >= n; });
}

}  // namespace agent::base
