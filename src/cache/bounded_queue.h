// A bounded FIFO for many producers and one consumer. Put waits while the queue is full, Take
// while it is empty; both give up when their stop token is triggered.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace agent::cache {

template <typename T>
class BoundedQueue {
 public:
  // A capacity of 0 is a hand-over: at most one item is in transit at a time.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Appends v, waiting while full. Returns false (v not queued) when stop was requested.
  bool Put(T v, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    const size_t room = capacity_ ? capacity_ : 1;
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < room; })) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Appends items in order, as many at a time as there is room for, waiting while full; one
  // wake-up of the consumer per lot instead of one per item. Returns how many were queued (all
  // of them unless stop was requested).
  template <typename It>
  size_t PutAll(It first, It last, std::stop_token stop = {}) {
    size_t put = 0;
    std::unique_lock lock(mu_);
    const size_t room = capacity_ ? capacity_ : 1;
    while (first != last) {
      if (!notFull_.wait(lock, stop, [&] { return items_.size() < room; })) return put;
      while (first != last && items_.size() < room) {
        items_.push_back(std::move(*first++));
        ++put;
      }
      notEmpty_.notify_one();
    }
    return put;
  }
  // Removes the oldest item, waiting while empty. Nothing when stop was requested.
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_all();
    return v;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_
  std::deque<T> items_;
  std::condition_variable_any notFull_, notEmpty_;
};

}  // namespace agent::cache
