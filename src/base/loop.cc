// The queue both loops keep, and the manual loop's steps.
#include "base/loop.h"

#include <poll.h>

#include <iterator>
#include <limits>

namespace agent::base {

// Keeps timers and posted work behind one mutex and lets a stepping thread drain them. Each
// waiting timer sits in two maps, one ordered by deadline for draining and one keyed by id for
// cancelling, so Add, Cancel and TakeDue change both under the same lock. RunDue takes due work
// out of the queue before calling it, so a callback can add, post or cancel without deadlock.
Loop::TimerId LoopQueue::Add(Clock::SteadyPoint t, Loop::Fn fn) {
  std::lock_guard lock(mu_);
  const Loop::TimerId id = nextId_++;
  timers_.emplace(std::make_pair(t, id), std::move(fn));
  deadlines_.emplace(id, t);
  return id;
}

bool LoopQueue::Cancel(Loop::TimerId id) {
  Loop::Fn dropped;  // destroyed outside the lock: it may hold what cancels other timers
  std::lock_guard lock(mu_);
  auto d = deadlines_.find(id);
  if (d == deadlines_.end()) return false;
  auto t = timers_.find({d->second, id});
  if (t != timers_.end()) {
    dropped = std::move(t->second);
    timers_.erase(t);
  }
  deadlines_.erase(d);
  return true;
}

void LoopQueue::Post(Loop::Fn fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
}

std::vector<Loop::Fn> LoopQueue::TakeDue(Clock::SteadyPoint now) {
  std::lock_guard lock(mu_);
  std::vector<Loop::Fn> out = std::move(posted_);
  // A moved-from vector is in an unspecified state; clear makes it surely empty.
  posted_.clear();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto it = timers_.begin();
    // Erased here too, so a later Cancel of this id returns false.
    deadlines_.erase(it->first.second);
    out.push_back(std::move(it->second));
    timers_.erase(it);
  }
  return out;
}

std::optional<Clock::SteadyPoint> LoopQueue::Next() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::optional<Clock::SteadyPoint> LoopQueue::NextWithin(Clock::Duration slack) const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  // Deadlines 10, 12 and 15 with slack 3 give the bound 13 and the result 12. The largest id keeps
  // timers due exactly at the bound. slack must not be negative, or prev would step before the
  // first entry.
  const auto first = timers_.begin()->first.first;
  // The last deadline up to slack after the first: the map is ordered by deadline.
  auto it = timers_.upper_bound({first + slack, std::numeric_limits<Loop::TimerId>::max()});
  return std::prev(it)->first.first;
}

bool LoopQueue::HasPosted() const {
  std::lock_guard lock(mu_);
  return !posted_.empty();
}

void ManualLoop::WhenReadable(int fd, Fn fn) {
  std::lock_guard lock(readableMu_);
  readable_.emplace_back(fd, std::move(fn));
}

size_t ManualLoop::RunDue() {
  size_t ran = 0;
  for (;;) {
    auto due = queue_.TakeDue(clock_.Steady());
    {
      // The descriptors readable now, looked at without waiting.
      std::lock_guard lock(readableMu_);
      for (auto it = readable_.begin(); it != readable_.end();) {
        pollfd p{it->first, POLLIN, 0};
        // An error or hang-up also counts; a failed poll leaves the wait in place.
        if (::poll(&p, 1, 0) > 0) {
          due.push_back(std::move(it->second));
          it = readable_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (due.empty()) return ran;
    for (auto& fn : due) {
      fn();
      ++ran;
    }
  }
}

}  // namespace agent::base
