// A periodic task on the loop, without a thread of its own: the job runs on an executor (or on
// the loop, for jobs that only read memory), at most one run at a time.
//
// Grid mode (the default): runs fall on start + first + k * period. A run that outlasts its
// period is followed at once by one more (the one pending tick); the ticks missed beyond it are
// dropped and the grid goes on. After-end mode: the next run comes one period after the last run
// ended, whatever the grid.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/loop.h"

namespace agent::base {

class Periodic {
 public:
  struct Options {
    Clock::Duration period{std::chrono::seconds(60)};
    Clock::Duration first{};  // from now to the first run (grid mode: the grid starts here)
    bool afterEnd = false;
    // After-end mode: when set, asked after each run for the pause before the next one (a
    // setting that may change meanwhile); period is used when it is not set.
    std::function<Clock::Duration()> pause = nullptr;
  };
  using Job = std::function<void(std::stop_token)>;
  // A run that ends later than its call returns: it calls done (once, from any thread) when it
  // is over, and counts as under way until then (a wait for room in a full queue, a child
  // process watched from the loop).
  using Done = std::function<void()>;
  using AsyncJob = std::function<void(std::stop_token, Done done)>;

  // pool null: the job runs on the loop. A period below kMinPeriod is taken as that.
  Periodic(Loop& loop, Executor* pool, Options options, Job job);
  Periodic(Loop& loop, Executor* pool, Options options, AsyncJob job);
  // Stop, then waits for a run under way (never call it from the loop while a run is under way
  // on the executor; an async run must call its done).
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // No run starts from now on; a run under way sees its stop token requested. Returns at once.
  // Thread-safe.
  void Stop();
  // Blocks until no run is under way. Not on the loop's thread.
  void Wait();
  // Runs so far (started).
  uint64_t Runs() const;
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent::base
