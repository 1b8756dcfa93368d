// A simulated clock whose sleeps pass at once, running a step of the test meanwhile (the host
// works on while the code under test waits).
#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace agent::funcs::testing {

class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::function<void()> during) : during_(std::move(during)) {}
  TimePoint Now() const override { return sim_.Now(); }
  SteadyPoint Steady() const override { return sim_.Steady(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    ++sleeps;
    during_();
    sim_.Advance(d);
    return true;
  }
  // Moves the clock without a sleep.
  void Advance(Duration d) { sim_.Advance(d); }

  int sleeps = 0;

 private:
  std::function<void()> during_;
  base::SimClock sim_;
};

}  // namespace agent::funcs::testing
