// The send queue and batcher: a put appends samples to the current batch on the putting thread;
// a full batch, or the batch timer's tick, sends it on the executor, one send at a time, with
// retries, an adaptive back-off and the spool for what cannot be delivered. While a send is under
// way new samples wait in a bounded queue; what does not fit waits with its caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/loop.h"
#include "base/periodic.h"
#include "cache/backoff.h"
#include "cache/delivery_env.h"
#include "cache/spool.h"
#include "define/metric_value.h"

namespace agent::cache {

class ReceiveData {
 public:
  // queueLen is the queue's capacity (below 0 counts as 0; 0 drops every sample as an
  // overflow). Sends run on pool. spool receives what is not sent.
  ReceiveData(int64_t queueLen, Spool& spool, base::Executor& pool, DeliveryEnv env = {});
  // Stops the timer, asks a send under way to end and waits for it. Offers still waiting for
  // room are dropped without their continuation.
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Takes every sample (moved from) without waiting: what has no room now is kept and put on,
  // in order, as sends free room. taken runs once when the last sample is on: at once on the
  // caller's thread when all fit, otherwise on the thread of the send that made room.
  void Offer(std::vector<define::MetricValue> items, std::function<void()> taken);
  // Puts one sample, waiting while there is no room. False only when stop was requested.
  bool Put(define::MetricValue v, std::stop_token stop = {});
  // Puts the samples (moved from) in order, waiting while there is no room; returns how many
  // were taken (fewer only when stop was requested; the rest are not put).
  size_t PutAll(std::vector<define::MetricValue>& items, std::stop_token stop = {});

  // Holds the batch for a random pause of up to 10 units on loop (samples put meanwhile wait in
  // the queue), then prints the start line and lets them in.
  void StoreMetricValue(base::Loop& loop);
  // Starts the batch timer on loop: ticks on a grid one period apart (a period below 1 second
  // means 60); a tick that finds samples in the batch sends them, after the send under way.
  void PackageDataTimer(int64_t frequencySeconds, base::Loop& loop);

  // Sends the current batch on the executor; while a send is under way, what is left in the
  // batch once it and the full batches waiting behind it have gone. done runs once that send
  // ended, or at once when there is nothing to send.
  void sendData(std::function<void()> done = {});
  // The back-off evaluation after a send begun at sendTime (Unix seconds): from the tenth send
  // of a period on, each path's window is decided and the period's counts start again. One
  // evaluation at a time.
  void evaluate(int64_t sendTime);

  size_t BatchSize() const { return itemsSize_.load(); }
  size_t QueueSize() const;
  // Samples dropped because the queue had no room at all (a capacity of 0).
  size_t Dropped() const { return dropped_.load(); }
  // Sends started so far (each full batch or timer tick that found samples).
  uint64_t Sends() const { return sends_.load(); }

  // Sends started since the last back-off evaluation.
  std::atomic<int64_t> ReqCount{0};
  Backoff Plain, Gray;

 private:
  // An offer whose samples did not all fit yet.
  struct Waiting {
    std::vector<define::MetricValue> items;
    size_t next = 0;  // the first sample not yet taken
    std::function<void()> taken;
    bool done = false;
  };
  // A batch on its way, with what runs once it has been sent.
  struct Send {
    std::vector<define::MetricValue> batch;
    std::vector<std::function<void()>> done;
  };
  // Continuations gathered under the lock, run after it is released.
  using Later = std::vector<std::function<void()>>;

  // Puts v in the batch, or in the queue while the batch is held or being sent; false when
  // there is no room. A batch that reaches batchSize (package.size, read once per call of the
  // caller) is taken into start.
  bool admitLocked(define::MetricValue& v, std::optional<Send>& start, int64_t batchSize);
  // Admits w's samples from w.next on while there is room; true when all are in.
  bool takeLocked(Waiting& w, std::optional<Send>& start);
  // The sendData callers waiting for a send go without one.
  void letWaitersGoLocked(Later& later);
  // Takes the current batch out as the send under way; forWaiters: the sendData callers
  // waiting go with it.
  Send startLocked(bool forWaiters);
  // After a send or the hold ended: the queue moves into the batch, the waiting offers into
  // the free room, and the timer gets the send it asked for; returns the send to run next.
  std::optional<Send> pumpLocked(Later& later);
  void submit(std::optional<Send> send);
  // Runs send, then the sends its end makes due, on the executor's thread.
  void runSends(Send send);
  // Delivers batch on both paths, spools what fails, then evaluates the back-off.
  void sendBatch(const std::vector<define::MetricValue>& batch);
  // Delivers batch on one path, counting the outcome in its back-off; true when delivered.
  bool sendPath(Path path, const std::vector<define::MetricValue>& batch);
  void drop();

  DeliveryEnv env_;
  Spool& spool_;
  base::Executor& pool_;
  const size_t capacity_;
  std::stop_source stop_;  // requested when the queue goes

  mutable std::mutex mu_;                         // guards everything below
  std::condition_variable_any changed_;           // an offer was taken whole, or a send ended
  std::vector<define::MetricValue> items_;        // the batch being filled
  std::deque<define::MetricValue> queue_;         // waiting while the batch is held or being sent
  std::list<std::shared_ptr<Waiting>> waiting_;   // offers beyond the queue, oldest first
  std::vector<std::function<void()>> afterSend_;  // sendData callers waiting for a send
  bool held_ = false;                             // the start pause is not over
  bool sending_ = false;                          // a send is under way
  base::Loop* holdLoop_ = nullptr;
  base::Loop::TimerId holdTimer_ = 0;

  std::atomic<size_t> itemsSize_{0};  // items_.size(), for unlocked looks
  std::atomic<size_t> dropped_{0};
  std::atomic<uint64_t> sends_{0};
  std::mutex evaluateMu_;  // one back-off evaluation at a time; guards nothing else
  std::unique_ptr<base::Periodic> timer_;
};

// The process's one send queue, created at start-up before the collection tasks.
ReceiveData*& ReceiveDataCache();

}  // namespace agent::cache
