// Collects the agent's children that were killed but had not ended yet: one thread waits for all
// of them, so a child that cannot die at once (in uninterruptible sleep on a hung mount) holds
// neither the run that killed it nor any other, and is still collected when it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

// Children handed over and the thread that collects them ("reaper", started with the first
// child). The thread sleeps in poll(2) on the children's pidfds and wakes only when one ends or
// another is handed over (and every kUnwatchedPoll while it holds children beyond the watched
// bound). Thread-safe.
class Reaper {
 public:
  // Collects an ended child (CollectChild in the agent); tests put a stand-in here.
  using CollectFn = std::function<int(pid_t pid)>;

  explicit Reaper(CollectFn collect = CollectChild, size_t maxWatched = kMaxWatchedChildren);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Ends the thread (after a collection under way); children not collected yet stay so.
  ~Reaper();

  // Takes over pid, a child of this process that was killed and that nothing else waits for,
  // and waits at most bound for its collection: its wait status, or nullopt when it was not
  // collected by then (it is collected when it ends). When the thread cannot be started the
  // child waits for the next hand-over to start it (one ERROR line each time).
  std::optional<int> Collect(pid_t pid, std::chrono::milliseconds bound);

  // Children handed over and not collected yet.
  size_t Pending() const;

 private:
  struct Entry {
    pid_t pid = -1;
    int pidfd = -1;             // -1: looked at every kUnwatchedPoll
    bool waited = false;        // a Collect call waits for the status
    std::optional<int> status;  // set once collected
  };
  void run();
  void wake();

  const CollectFn collect_;
  const size_t maxWatched_;
  int wakeFd_ = -1;  // eventfd: a child was handed over, or the thread must end

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable collected_;
  std::map<uint64_t, Entry> children_;
  uint64_t nextId_ = 0;
  size_t watched_ = 0;  // entries with a pidfd
  bool stop_ = false;
  std::thread thread_;
};

// The agent's reaper. Never destroyed.
Reaper& ProcessReaper();

}  // namespace agent::sys
