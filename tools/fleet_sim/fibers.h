// Cooperative fibers on one thread, so that the blocking delivery code of thousands of agents
// runs on one simulated clock: a fiber runs until it sleeps on the clock or ends, and the
// scheduler runs every fiber that is due, oldest wake-up first, before time moves on. Fibers
// never run at the same time, so the production locks they take are never contended; none of
// that code sleeps while it holds one.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"

namespace agent::fleet_sim {

class Fibers {
 public:
  explicit Fibers(size_t stackBytes = 256 * 1024) : stackBytes_(stackBytes) {}
  ~Fibers();
  Fibers(const Fibers&) = delete;
  Fibers& operator=(const Fibers&) = delete;

  // fn runs in a fiber of its own at the next RunDue.
  void Spawn(std::function<void()> fn);
  // In a fiber: suspends it until RunDue is called with a time at or past t.
  void SleepUntil(base::Clock::SteadyPoint t);
  bool InFiber() const { return current_ != nullptr; }

  // Runs the fibers spawned and those whose wake-up is at or before now, and what they make
  // due, until none is; returns how many resumptions there were.
  size_t RunDue(base::Clock::SteadyPoint now);
  // The earliest wake-up of a sleeping fiber.
  std::optional<base::Clock::SteadyPoint> NextWake() const;
  // Fibers started and not ended; the most at once so far.
  size_t Live() const { return live_; }
  size_t MostLive() const { return mostLive_; }
  // Leaves the stacks mapped when this goes (fibers that never end keep what they hold).
  bool Keep() { return keep_ = true; }

 private:
  struct Fiber {
    ucontext_t ctx{};
    void* stack = nullptr;
    std::function<void()> fn;
    bool done = false;
  };
  static void entry(unsigned hi, unsigned lo);
  Fiber* make();

  const size_t stackBytes_;
  ucontext_t scheduler_{};
  Fiber* current_ = nullptr;
  std::deque<Fiber*> ready_;
  std::map<std::pair<base::Clock::SteadyPoint, uint64_t>, Fiber*> sleeping_;
  uint64_t sleeps_ = 0;        // orders equal wake-ups by when they were asked for
  std::vector<Fiber*> spare_;  // ended fibers, their stacks kept for the next spawn
  std::vector<Fiber*> all_;
  size_t live_ = 0, mostLive_ = 0;
  bool keep_ = false;
};

// The simulated clock: set by the driver, slept on by fibers.
class FiberClock final : public base::Clock {
 public:
  FiberClock(Fibers& fibers, TimePoint wallStart);
  TimePoint Now() const override { return wallStart_ + (steady_ - steadyStart_); }
  SteadyPoint Steady() const override { return steady_; }
  // In a fiber only: the driver's thread never waits.
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  void Set(SteadyPoint t) { steady_ = t; }
  // Seconds since the start.
  double Elapsed() const { return std::chrono::duration<double>(steady_ - steadyStart_).count(); }
  SteadyPoint Start() const { return steadyStart_; }

 private:
  Fibers& fibers_;
  const TimePoint wallStart_;
  const SteadyPoint steadyStart_;
  SteadyPoint steady_;
};

// Runs every job in a fiber of its own.
class FiberExecutor final : public base::Executor {
 public:
  explicit FiberExecutor(Fibers& fibers) : fibers_(fibers) {}
  void Submit(std::function<void()> job) override { fibers_.Spawn(std::move(job)); }

 private:
  Fibers& fibers_;
};

}  // namespace agent::fleet_sim
