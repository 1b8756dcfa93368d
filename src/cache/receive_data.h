// The send queue and batcher: collection tasks put samples on a bounded queue, one consumer
// moves them into the current batch, and the batch is sent when it is full or a timer fires,
// with retries, an adaptive back-off and the spool for what cannot be delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cache/backoff.h"
#include "cache/bounded_queue.h"
#include "cache/delivery_env.h"
#include "cache/spool.h"
#include "define/metric_value.h"
#include "define/tasks.h"

namespace agent::cache {

class ReceiveData {
 public:
  // queueLen is the queue's capacity (below 0 counts as 0). spool receives what is not sent.
  ReceiveData(int64_t queueLen, Spool& spool, DeliveryEnv env = {});

  // Puts one sample on the queue, waiting while it is full. False only when stop was requested.
  bool Put(define::MetricValue v, std::stop_token stop = {});

  // Starts the consumer task in tasks; queueLen is the overflow limit.
  void StoreMetricValue(int64_t queueLen, define::TaskGroup& tasks);
  // Starts the batch timer task in tasks; a period below 1 second means 60.
  void PackageDataTimer(int64_t frequencySeconds, define::TaskGroup& tasks);

  // Appends one sample to the current batch; sends it when it reaches package.size.
  void appendData(define::MetricValue v);
  // Sends the current batch on both paths, spools what fails, empties it, then evaluates the
  // back-off. Holds the batch lock for the whole send, retries and pauses included.
  void sendData(std::stop_token stop = {});

  size_t BatchSize() const { return itemsSize_.load(); }
  size_t QueueSize() const { return receiveQueue_.Size(); }
  // Records dropped because the queue was full when they were taken.
  size_t Dropped() const { return dropped_.load(); }

  // Sends started since the last back-off evaluation.
  std::atomic<int64_t> ReqCount{0};
  Backoff Plain, Gray;

 private:
  // Up to three attempts on one path; true when delivered.
  bool sendPath(bool gray, std::stop_token stop);
  void evaluate(int64_t sendTime);

  DeliveryEnv env_;
  Spool& spool_;
  BoundedQueue<define::MetricValue> receiveQueue_;
  std::mutex mu_;  // guards items_; held across a whole send
  std::vector<define::MetricValue> items_;
  std::atomic<size_t> itemsSize_{0};
  std::atomic<size_t> dropped_{0};  // items_.size(), for the timer's unlocked look
};

// The process's one send queue, created at start-up before the collection tasks.
ReceiveData*& ReceiveDataCache();

}  // namespace agent::cache
