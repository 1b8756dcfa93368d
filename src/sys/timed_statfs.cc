// The statfs worker: one thread takes the calls one at a time; a call that outlasts the time-out
// keeps its thread, which ends once the call returns, and a new worker takes the next call.
#include "sys/timed_statfs.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace agent::sys {
namespace {

using Answer = base::Result<FsStats>;

// One worker and its caller: one call at a time.
struct Slot {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<std::string> path;  // the call asked, until the worker takes it
  std::optional<Answer> answer;     // its answer, until the caller takes it
  bool quit = false;                // the worker ends (the last copy of the function went)
  bool abandoned = false;           // the caller gave up: the worker ends after the call
};

// What the callers and every worker share, the ones left behind included.
struct Shared {
  explicit Shared(StatFsFn f) : fn(std::move(f)) {}
  const StatFsFn fn;
  std::mutex mu;  // guards pending
  // Paths with a call under way: the current one, and those whose call was given up and has not
  // returned (one worker left behind each).
  std::set<std::string> pending;
};

void serve(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot) {
  pthread_setname_np(pthread_self(), "statfs");
  std::unique_lock lock(slot->mu);
  for (;;) {
    slot->cv.wait(lock, [&] { return slot->quit || slot->path; });
    if (slot->quit) return;
    const std::string path = std::move(*slot->path);
    slot->path.reset();
    lock.unlock();
    Answer a = shared->fn(path);
    lock.lock();
    if (slot->abandoned) {
      lock.unlock();
      std::lock_guard g(shared->mu);
      shared->pending.erase(path);
      return;
    }
    slot->answer = std::move(a);
    slot->cv.notify_all();
  }
}

class TimedStatFs {
 public:
  TimedStatFs(StatFsFn fn, std::chrono::milliseconds timeout, size_t maxPending)
      : shared_(std::make_shared<Shared>(std::move(fn))),
        timeout_(timeout),
        maxPending_(maxPending) {}
  TimedStatFs(const TimedStatFs&) = delete;
  TimedStatFs& operator=(const TimedStatFs&) = delete;
  ~TimedStatFs() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->quit = true;
    }
    slot_->cv.notify_all();
    worker_.join();  // idle: a call under way holds a copy of the function
  }

  Answer call(const std::string& path) {
    std::lock_guard one(callMu_);
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->pending.contains(path)) {
        return base::Status::Error("statfs " + path + ": an earlier call has not returned");
      }
      if (!slot_ && shared_->pending.size() >= maxPending_) {
        return base::Status::Error("statfs " + path + ": " +
                                   std::to_string(shared_->pending.size()) +
                                   " earlier calls have not returned");
      }
      shared_->pending.insert(path);
    }
    if (!slot_) {
      try {
        auto slot = std::make_shared<Slot>();
        worker_ = std::thread(serve, shared_, slot);
        slot_ = std::move(slot);
      } catch (const std::system_error& e) {
        forget(path);
        return base::Status::Error("statfs " + path + ": no worker: " + e.what());
      }
    }
    {
      std::unique_lock lock(slot_->mu);
      slot_->path = path;
      slot_->cv.notify_all();
      if (slot_->cv.wait_for(lock, timeout_, [&] { return slot_->answer.has_value(); })) {
        Answer a = std::move(*slot_->answer);
        slot_->answer.reset();
        lock.unlock();
        forget(path);
        return a;
      }
      // The worker forgets the path when its call returns.
      slot_->abandoned = true;
    }
    worker_.detach();
    slot_.reset();
    return base::Status::Error("statfs " + path + ": no answer within " +
                               std::to_string(timeout_.count()) + " ms");
  }

 private:
  void forget(const std::string& path) {
    std::lock_guard lock(shared_->mu);
    shared_->pending.erase(path);
  }

  const std::shared_ptr<Shared> shared_;
  const std::chrono::milliseconds timeout_;
  const size_t maxPending_;
  // One call at a time; guards slot_ and worker_. Taken first: a call takes shared_->mu or the
  // slot's lock (never both) under it, and no worker takes it.
  std::mutex callMu_;
  // The current worker and what it shares with its caller; null before the first call and after
  // one was left behind.
  std::shared_ptr<Slot> slot_;
  std::thread worker_;
};

}  // namespace

StatFsFn WithTimeout(StatFsFn fn, std::chrono::milliseconds timeout, size_t maxPending) {
  auto timed = std::make_shared<TimedStatFs>(std::move(fn), timeout, maxPending);
  return [timed](const std::string& path) { return timed->call(path); };
}

}  // namespace agent::sys
