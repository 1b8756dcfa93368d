// The reaper: one thread, while it has work, that polls the pidfds of the children handed over
// and collects each once it has ended, and steps the runs it follows.
#include "sys/reaper.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"

namespace agent::sys {

bool ChildEnded(pid_t pid) {
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return si.si_pid == pid;
}

int CollectChild(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : status;
}

Reaper::Reaper(CollectFn collect, size_t maxWatched)
    : collect_(std::move(collect)),
      maxWatched_(maxWatched),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Dropped watches hand their killed children over: they are only recorded now.
  std::map<uint64_t, Followed> followed;
  {
    std::lock_guard lock(mu_);
    followed.swap(followed_);
  }
  for (auto& [id, f] : followed) {
    if (f.pidfd >= 0) ::close(f.pidfd);
  }
  followed.clear();
  for (auto& [id, e] : children_) {
    if (e.pidfd >= 0) ::close(e.pidfd);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Reaper::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool Reaper::ensureThread() {
  if (running_) return true;
  if (stop_) return false;
  // A thread that ended had given up the lock for good before running_ went false.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error& err) {
    log::ERROR("[sys][Reaper] start reaper failed:", err.what());
  }
  return running_;
}

std::optional<int> Reaper::Collect(pid_t pid, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const uint64_t id = nextId_++;
  const bool waited = bound.count() > 0;
  Entry& e = children_[id];
  e.pid = pid;
  e.waited = waited;
  if (watched_ < maxWatched_) {
    e.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (e.pidfd >= 0) ++watched_;
  }
  ensureThread();
  lock.unlock();
  wake();
  // Without a waiter the thread erases the entry once collected: e is not to be touched again.
  if (!waited) return std::nullopt;
  lock.lock();
  collected_.wait_for(lock, bound, [&] { return e.status.has_value(); });
  if (!e.status) {
    e.waited = false;  // the thread forgets it once collected
    return std::nullopt;
  }
  const int status = *e.status;
  children_.erase(id);
  return status;
}

void Reaper::Watch(pid_t pid, std::unique_ptr<ChildWatch> watch) {
  std::unique_lock lock(mu_);
  Followed& f = followed_[nextId_++];
  f.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  f.watch = std::move(watch);
  // Without a thread the run is still followed once the next hand-over starts one.
  ensureThread();
  lock.unlock();
  wake();
}

size_t Reaper::Pending() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : children_) n += e.status ? 0 : 1;
  return n;
}

size_t Reaper::Watching() const {
  std::lock_guard lock(mu_);
  return followed_.size();
}

void Reaper::run() {
  pthread_setname_np(pthread_self(), "reaper");
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // of fds[1...ids.size()]
    bool unwatched = false;
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [id, e] : children_) {
      if (e.status) continue;
      if (e.pidfd < 0) {
        unwatched = true;
        continue;
      }
      fds.push_back({e.pidfd, POLLIN, 0});
      ids.push_back(id);
    }
    if (ids.empty() && !unwatched && followed_.empty()) break;  // nothing left to serve
    // The runs' descriptors and deadlines; the watches are only touched by this thread.
    auto by = Steady::time_point::max();
    for (const auto& [id, f] : followed_) {
      std::vector<int> want;
      auto until = Steady::time_point::max();
      const bool end = f.watch->Want(want, until);
      if (end && f.pidfd >= 0) fds.push_back({f.pidfd, POLLIN, 0});
      if (end && f.pidfd < 0) until = std::min(until, Steady::now() + kNoPidfdPoll);
      for (int fd : want) fds.push_back({fd, POLLIN, 0});
      by = std::min(by, until);
    }
    int waitMs = -1;
    if (unwatched || wakeFd_ < 0) waitMs = static_cast<int>(kUnwatchedPoll.count());
    if (by != Steady::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Steady::now()).count();
      const int capped = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
      waitMs = waitMs < 0 ? capped : std::min(waitMs, capped);
    }
    lock.unlock();
    // The descriptors stay open meanwhile: only this thread closes them.
    (void)::poll(fds.data(), fds.size(), waitMs);
    uint64_t drained = 0;
    if (wakeFd_ >= 0) (void)!::read(wakeFd_, &drained, sizeof drained);

    // Every run steps after each wait (a read that finds nothing costs one call); the map is
    // only changed by Watch, which adds, and by this thread.
    std::vector<uint64_t> over;
    lock.lock();
    std::vector<std::pair<uint64_t, ChildWatch*>> steps;
    for (auto& [id, f] : followed_) steps.emplace_back(id, f.watch.get());
    lock.unlock();
    for (const auto& [id, w] : steps) {
      if (w->Step()) over.push_back(id);
    }
    std::vector<Followed> ended;
    lock.lock();
    for (uint64_t id : over) {
      auto it = followed_.find(id);
      ended.push_back(std::move(it->second));
      followed_.erase(it);
    }
    lock.unlock();
    for (Followed& f : ended) {
      if (f.pidfd >= 0) ::close(f.pidfd);
    }
    ended.clear();  // may hand a child over: not under the lock

    std::vector<std::pair<uint64_t, pid_t>> collect;
    lock.lock();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i + 1].revents;
      Entry& e = children_.at(ids[i]);
      if ((revents & POLLIN) != 0) {
        collect.emplace_back(ids[i], e.pid);
      } else if (revents != 0) {
        // A descriptor that reports something else would wake the poll without end: the child
        // is looked at like one beyond the watched bound instead.
        ::close(e.pidfd);
        e.pidfd = -1;
        --watched_;
      }
    }
    std::vector<std::pair<uint64_t, pid_t>> unwatchedNow;
    for (const auto& [id, e] : children_) {
      if (!e.status && e.pidfd < 0) unwatchedNow.emplace_back(id, e.pid);
    }
    lock.unlock();
    for (const auto& c : unwatchedNow) {
      if (ChildEnded(c.second)) collect.push_back(c);
    }
    std::vector<std::pair<uint64_t, int>> statuses;
    for (const auto& [id, pid] : collect) statuses.emplace_back(id, collect_(pid));
    lock.lock();
    for (const auto& [id, status] : statuses) {
      auto it = children_.find(id);
      if (it->second.pidfd >= 0) {
        ::close(it->second.pidfd);
        --watched_;
      }
      if (it->second.waited) {
        it->second.pidfd = -1;
        it->second.status = status;
      } else {
        children_.erase(it);
      }
    }
    if (!statuses.empty()) collected_.notify_all();
  }
  // The lock is held from the check to here: a hand-over after it starts a new thread.
  running_ = false;
}

Reaper& ProcessReaper() {
  // Never destroyed: a child may be handed over while the process exits.
  static Reaper* reaper = new Reaper();
  return *reaper;
}

}  // namespace agent::sys
