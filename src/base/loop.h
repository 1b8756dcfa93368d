// The agent's event loop: timers on the monotonic clock and posted work, run one at a time on
// the loop's thread. Work that may wait goes to an Executor instead. Two loops serve the same
// interface: the process's (an Asio io_context, see asio_loop.h) and ManualLoop, which a test
// runs step by step on a simulated clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace agent::base {

class Loop {
 public:
  using TimerId = uint64_t;
  using Fn = std::function<void()>;

  virtual ~Loop() = default;
  virtual Clock& clock() = 0;
  // fn runs on the loop once the monotonic time reaches t (soon when it already has). Timers due
  // at the same time run in the order they were set. Thread-safe.
  virtual TimerId At(Clock::SteadyPoint t, Fn fn) = 0;
  TimerId After(Clock::Duration d, Fn fn) { return At(clock().Steady() + d, std::move(fn)); }
  // The timer will not run; nothing when it has run or was cancelled. Thread-safe.
  virtual void Cancel(TimerId id) = 0;
  // fn runs on the loop soon, after the work posted before it. Thread-safe.
  virtual void Post(Fn fn) = 0;
  // fn runs on the loop once, when fd is readable (or has an error or a hang-up). fd stays the
  // caller's and must stay open until fn ran; one wait per descriptor at a time. On the loop.
  virtual void WhenReadable(int fd, Fn fn) = 0;
};

// Runs work that may wait (a call upstream, a file on a slow disk, a child process) off the loop.
class Executor {
 public:
  virtual ~Executor() = default;
  // Thread-safe.
  virtual void Submit(std::function<void()> job) = 0;
};

// Runs each job in the caller's thread, at once: tests that step a ManualLoop use it so that a
// job and its continuation happen within the step.
class InlineExecutor final : public Executor {
 public:
  void Submit(std::function<void()> job) override { job(); }
};

// Timers by deadline and posted work in order, under one lock: what both loops keep.
class LoopQueue {
 public:
  Loop::TimerId Add(Clock::SteadyPoint t, Loop::Fn fn);
  // True when the timer was still waiting.
  bool Cancel(Loop::TimerId id);
  void Post(Loop::Fn fn);
  // The posted work, then the timers due at now, each removed; empty when nothing is due.
  std::vector<Loop::Fn> TakeDue(Clock::SteadyPoint now);
  // The earliest deadline of a waiting timer.
  std::optional<Clock::SteadyPoint> Next() const;
  // The latest deadline of the timers due no later than slack after the earliest: one wake-up
  // at that time runs them all, none early and none later than slack.
  std::optional<Clock::SteadyPoint> NextWithin(Clock::Duration slack) const;
  bool HasPosted() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  Loop::TimerId nextId_ = 1;
  // (deadline, id) -> work; ids grow, so equal deadlines keep their order.
  std::map<std::pair<Clock::SteadyPoint, Loop::TimerId>, Loop::Fn> timers_;
  std::map<Loop::TimerId, Clock::SteadyPoint> deadlines_;
  std::vector<Loop::Fn> posted_;
};

// A loop that runs only when its owner steps it: RunDue runs the posted work and the timers due
// at the clock's time (a simulated clock in tests: advance it, then step). Not thread-safe for
// RunDue (one stepping thread); At, Cancel and Post are.
class ManualLoop final : public Loop {
 public:
  explicit ManualLoop(Clock& clock) : clock_(clock) {}
  Clock& clock() override { return clock_; }
  TimerId At(Clock::SteadyPoint t, Fn fn) override { return queue_.Add(t, std::move(fn)); }
  void Cancel(TimerId id) override { queue_.Cancel(id); }
  void Post(Fn fn) override { queue_.Post(std::move(fn)); }
  void WhenReadable(int fd, Fn fn) override;

  // Runs what is due (the descriptors that are readable now included), and what that makes due,
  // until nothing is; returns how much ran.
  size_t RunDue();
  // The deadline of the next timer, if any.
  std::optional<Clock::SteadyPoint> Next() const { return queue_.Next(); }

 private:
  Clock& clock_;
  LoopQueue queue_;
  std::mutex readableMu_;  // guards readable_
  std::vector<std::pair<int, Fn>> readable_;
};

}  // namespace agent::base
