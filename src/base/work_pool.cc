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
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void WorkPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return;
  jobs_.push_back(std::move(job));
  work_.notify_one();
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
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const bool got = work_.wait_for(lock, idle_, [&] { return closing_ || !jobs_.empty(); });
    if (closing_ || !got) break;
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
