// The reaper: one thread that polls the pidfds of the children handed over and collects each once
// it has ended.
#include "sys/reaper.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& err) {
      log::ERROR("[sys][Reaper] start reaper failed:", err.what());
    }
  }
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

size_t Reaper::Pending() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : children_) n += e.status ? 0 : 1;
  return n;
}

void Reaper::run() {
  pthread_setname_np(pthread_self(), "reaper");
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // of fds[1...]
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
    const bool timed = unwatched || wakeFd_ < 0;
    lock.unlock();
    // The descriptors stay open meanwhile: only this thread closes them.
    (void)::poll(fds.data(), fds.size(), timed ? static_cast<int>(kUnwatchedPoll.count()) : -1);
    uint64_t drained = 0;
    if (wakeFd_ >= 0) (void)!::read(wakeFd_, &drained, sizeof drained);

    std::vector<std::pair<uint64_t, pid_t>> ended;
    lock.lock();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i + 1].revents;
      Entry& e = children_.at(ids[i]);
      if ((revents & POLLIN) != 0) {
        ended.emplace_back(ids[i], e.pid);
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
      if (ChildEnded(c.second)) ended.push_back(c);
    }
    std::vector<std::pair<uint64_t, int>> statuses;
    for (const auto& [id, pid] : ended) statuses.emplace_back(id, collect_(pid));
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
}

Reaper& ProcessReaper() {
  // Never destroyed: a child may be handed over while the process exits.
  static Reaper* reaper = new Reaper();
  return *reaper;
}

}  // namespace agent::sys
