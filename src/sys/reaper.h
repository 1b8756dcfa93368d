// Collects the agent's children that were killed but had not ended yet, and follows the runs of
// children nobody waits for: one thread waits for all of them, only while there is one, so a
// child that cannot die at once (in uninterruptible sleep on a hung mount) holds neither the run
// that killed it nor any other, and a running child holds no thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace agent::sys {

// The most handed-over children watched through a descriptor of their own (a pidfd) at once;
// the others are looked at every kUnwatchedPoll.
inline constexpr size_t kMaxWatchedChildren = 256;
inline constexpr std::chrono::milliseconds kUnwatchedPoll{1000};

// Whether the child pid has ended, without collecting it: it stays a zombie, so its pid and its
// group id are not handed to another process yet. True as well when it cannot be waited for.
bool ChildEnded(pid_t pid);

// Collects the ended child pid (waitpid): its wait status, or -1 when it cannot be collected.
int CollectChild(pid_t pid);

// How often a followed child without a pidfd is looked at while it runs.
inline constexpr std::chrono::milliseconds kNoPidfdPoll{10};

// A running child that the reaper's thread follows for its owner (its output read, its end and
// its deadline awaited), on that thread.
class ChildWatch {
 public:
  virtual ~ChildWatch() = default;
  // Adds the descriptors to wait on for input and sets by, the latest time of the next Step;
  // true while the child's end is still awaited.
  virtual bool Want(std::vector<int>& fds, std::chrono::steady_clock::time_point& by) = 0;
  // After each wait, whatever woke it: true once the watch is over (it is destroyed then).
  virtual bool Step() = 0;
};

// Children handed over, runs followed, and the thread that serves them ("reaper", started with
// the first and ending once none is left). The thread sleeps in poll(2) on the children's pidfds
// and the runs' descriptors and wakes only when one is ready, another is handed over, a run's
// deadline comes (and every kUnwatchedPoll while it holds children beyond the watched bound).
// Thread-safe.
class Reaper {
 public:
  // Collects an ended child (CollectChild in the agent); tests put a stand-in here.
  using CollectFn = std::function<int(pid_t pid)>;

  explicit Reaper(CollectFn collect = CollectChild, size_t maxWatched = kMaxWatchedChildren);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Ends the thread (after a collection under way); children not collected yet stay so, runs
  // still followed are dropped (their children killed).
  ~Reaper();

  // Takes over pid, a child of this process that was killed and that nothing else waits for,
  // and waits at most bound for its collection: its wait status, or nullopt when it was not
  // collected by then (it is collected when it ends). When the thread cannot be started the
  // child waits for the next hand-over to start it (one ERROR line each time).
  std::optional<int> Collect(pid_t pid, std::chrono::milliseconds bound);

  // Follows the run of pid (a child of this process) through watch until its Step says it is
  // over; its Step runs on the thread, never under the reaper's lock.
  void Watch(pid_t pid, std::unique_ptr<ChildWatch> watch);

  // Children handed over and not collected yet.
  size_t Pending() const;
  // Runs followed now.
  size_t Watching() const;

 private:
  struct Entry {
    pid_t pid = -1;
    int pidfd = -1;             // -1: looked at every kUnwatchedPoll
    bool waited = false;        // a Collect call waits for the status
    std::optional<int> status;  // set once collected
  };
  struct Followed {
    int pidfd = -1;  // -1: the end is looked at every kNoPidfdPoll
    std::unique_ptr<ChildWatch> watch;
  };
  // Starts the thread when none runs (the lock held). False when it cannot be started.
  bool ensureThread();
  void run();
  void wake();

  const CollectFn collect_;
  const size_t maxWatched_;
  int wakeFd_ = -1;  // eventfd: a child was handed over, or the thread must end

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable collected_;
  std::map<uint64_t, Entry> children_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Followed> followed_;
  size_t watched_ = 0;  // entries with a pidfd
  bool stop_ = false;
  bool running_ = false;  // the thread serves; once false it takes the lock no more
  std::thread thread_;
};

// The agent's reaper. Never destroyed.
Reaper& ProcessReaper();

}  // namespace agent::sys
