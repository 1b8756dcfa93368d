// The send queue and batcher: collection tasks put samples on a bounded queue, one consumer
// moves them into the current batch, and the batch is sent when it is full or a timer fires,
// with retries, an adaptive back-off and the spool for what cannot be delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "cache/backoff.h"
#include "cache/bounded_queue.h"
#include "cache/delivery_env.h"
#include "cache/spool.h"
#include "define/metric_value.h"

namespace agent::cache {

class ReceiveData {
 public:
  // queueLen is the queue's capacity (below 0 counts as 0). spool receives what is not sent.
  ReceiveData(int64_t queueLen, Spool& spool, DeliveryEnv env = {});

  // Puts one sample on the queue, waiting while it is full. False only when stop was requested.
  bool Put(define::MetricValue v, std::stop_token stop = {});
  // Puts the samples (moved from) in order, waiting while the queue is full; returns how many
  // were queued (fewer only when stop was requested).
  size_t PutAll(std::vector<define::MetricValue>& items, std::stop_token stop = {});

  // Starts the consumer task in tasks; queueLen is the overflow limit.
  void StoreMetricValue(int64_t queueLen, base::TaskGroup& tasks);
  // Starts the batch timer task in tasks: a monotonic ticker (at most one tick pending); a period
  // below 1 second means 60.
  void PackageDataTimer(int64_t frequencySeconds, base::TaskGroup& tasks);

  // Appends one sample to the current batch; sends it when it reaches package.size.
  void appendData(define::MetricValue v);
  // Sends the current batch on both paths, spools what fails, empties it, then evaluates the
  // back-off. Holds the batch lock for the whole send, retries and pauses included.
  void sendData(std::stop_token stop = {});
  // The back-off evaluation after a send begun at sendTime (Unix seconds): from the tenth send
  // of a period on, each path's window is decided and the period's counts start again. One
  // evaluation at a time, whichever task finished a send.
  void evaluate(int64_t sendTime);

  size_t BatchSize() const { return itemsSize_.load(); }
  size_t QueueSize() const { return receiveQueue_.Size(); }
  // Records this queue dropped because it was full when they were taken.
  size_t Dropped() const { return dropped_.load(); }

  // Sends started since the last back-off evaluation.
  std::atomic<int64_t> ReqCount{0};
  Backoff Plain, Gray;

 private:
  // Delivers items_ on one path, counting the outcome in its back-off; true when delivered.
  bool sendPath(Path path, std::stop_token stop);

  DeliveryEnv env_;
  Spool& spool_;
  BoundedQueue<define::MetricValue> receiveQueue_;
  std::mutex mu_;  // guards items_; held across a whole send
  std::vector<define::MetricValue> items_;
  std::atomic<size_t> itemsSize_{0};  // items_.size(), for the timer's unlocked look
  std::atomic<size_t> dropped_{0};
  std::mutex evaluateMu_;  // one back-off evaluation at a time; guards nothing else
};

// The process's one send queue, created at start-up before the collection tasks.
ReceiveData*& ReceiveDataCache();

}  // namespace agent::cache
