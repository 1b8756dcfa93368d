// The agent's sink: the send queue.
#pragma once

#include "cache/receive_data.h"
#include "cron/sink.h"

namespace agent::cron {

// Forwards single samples, batches and offers to one cache::ReceiveData. Batches and offers
// override the one-by-one and waiting defaults of Sink, so the queue itself decides when to wait
// and when to run taken.
class QueueSink final : public Sink {
 public:
  explicit QueueSink(cache::ReceiveData& queue) : queue_(queue) {}
  bool Put(define::MetricValue v, std::stop_token stop) override {
    return queue_.Put(std::move(v), stop);
  }
  size_t PutAll(std::vector<define::MetricValue>& items, std::stop_token stop) override {
    return queue_.PutAll(items, stop);
  }
  void Offer(std::vector<define::MetricValue> items, std::function<void()> taken) override {
    queue_.Offer(std::move(items), std::move(taken));
  }

 private:
  // Held by reference, not owned: the queue must outlive this sink.
  cache::ReceiveData& queue_;
};

}  // namespace agent::cron
