// Named, stoppable long-lived tasks: each loop is a std::jthread that waits through a Clock
// with its stop token, so tests can stop and join every task in milliseconds.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace agent::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Requests stop of every task and joins them.
  ~TaskGroup() { StopAll(); }

  // Starts fn on its own thread; the name shows in debuggers (first 15 bytes). Thread-safe.
  void Start(const std::string& name, std::function<void(std::stop_token)> fn);
  // Requests stop and joins every task started so far.
  void StopAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;  // guards threads_
  std::vector<std::jthread> threads_;
};

// One named stoppable task that can be ended on its own, apart from any group: a loop that
// another task starts and later stops. Not movable (the task refers to it).
class Task {
 public:
  // Starts fn on its own thread, named like TaskGroup's.
  Task(const std::string& name, std::function<void(std::stop_token)> fn);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Requests stop and joins.
  ~Task();

  // Asks fn to end; returns at once. Thread-safe.
  void RequestStop() { thread_.request_stop(); }
  // True once fn has returned. Thread-safe.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Gives the calling thread another name for the scope's life, so threads that a library starts
// meanwhile inherit it (their name is a copy of their creator's); the old name comes back at the
// end of the scope.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const std::string& name);
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;
  ~ThreadNameScope();

 private:
  char old_[16] = {};
};

}  // namespace agent::base
