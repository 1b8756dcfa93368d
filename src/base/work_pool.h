// A small pool for work that may block (a call upstream, a file read): threads are started as
// jobs arrive, up to a fixed number, and end after a while without work, so an idle pool holds
// no thread at all. Work goes to the thread that went idle last, so a pool busier at some moments
// than usual shrinks back once the moment has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop.h"

namespace agent::base {

class WorkPool final : public Executor {
 public:
  // Threads are named name; at most maxThreads run at once; one without work for idle ends.
  WorkPool(std::string name, size_t maxThreads, std::chrono::milliseconds idle);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Close.
  ~WorkPool() { Close(); }

  // Drops the queued jobs, waits for the running ones, and takes no more. Thread-safe.
  void Close();

  // Queues job; a thread picks it up at once when fewer than maxThreads are busy. Jobs beyond
  // that wait in order (the callers bound how many they hand over). Thread-safe.
  void Submit(std::function<void()> job) override;

  // Threads alive now (busy or waiting for work).
  size_t Threads() const;

 private:
  void run();

  const std::string name_;
  const size_t maxThreads_;
  const std::chrono::milliseconds idle_;

  mutable std::mutex mu_;  // guards everything below
  // A thread waiting for work, woken by Submit alone.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  std::condition_variable ended_;
  // The idle threads, the one that went idle last on top: it is woken first.
  std::vector<Waiter*> idle_stack_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  // Threads running a job; one that has just finished counts as free before it takes the lock
  // again, so a job handed over meanwhile waits for it instead of starting another thread.
  std::atomic<size_t> busy_{0};
  bool closing_ = false;
};

}  // namespace agent::base
