// WorkPool: detached threads that count themselves in and out under one lock.
#include "base/work_pool.h"

#include <pthread.h>

#include <thread>

namespace agent::base {

WorkPool::WorkPool(std::string name, size_t maxThreads, std::chrono::milliseconds idle)
    : name_(std::move(name)), maxThreads_(maxThreads == 0 ? 1 : maxThreads), idle_(idle) {}

void WorkPool::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  jobs_.clear();
  for (Waiter* w : idle_stack_) {
    w->woken = true;
    w->cv.notify_one();
  }
  idle_stack_.clear();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void WorkPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return;
  jobs_.push_back(std::move(job));
  // The thread that went idle last takes it, so the others stay idle and end in time.
  if (!idle_stack_.empty()) {
    Waiter* w = idle_stack_.back();
    idle_stack_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }
  if (threads_ - busy_.load() >= jobs_.size()) return;  // a free thread takes it
  if (threads_ >= maxThreads_) return;                  // queued for the next thread that is done
  ++threads_;
  std::thread t([this] { run(); });
  pthread_setname_np(t.native_handle(), name_.substr(0, 15).c_str());
  t.detach();
}

size_t WorkPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

void WorkPool::run() {
  Waiter self;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closing_) break;
    if (jobs_.empty()) {
      self.woken = false;
      idle_stack_.push_back(&self);
      if (!self.cv.wait_for(lock, idle_, [&] { return self.woken; })) {
        std::erase(idle_stack_, &self);
        break;  // idle too long
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the lock is taken again
    --busy_;
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace agent::base
