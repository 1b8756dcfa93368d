// Where a collection pass hands its stamped samples: the send queue in the agent, a capturing
// sink in tests.
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "define/metric_value.h"

namespace agent::cron {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one sample, waiting while there is no room. False when stop was requested.
  virtual bool Put(define::MetricValue v, std::stop_token stop) = 0;
  // Takes the samples in order (moved from), waiting while there is no room; returns how many
  // were taken (fewer only when stop was requested). One at a time unless a sink does better.
  virtual size_t PutAll(std::vector<define::MetricValue>& items, std::stop_token stop) {
    size_t put = 0;
    for (auto& v : items) {
      if (!Put(std::move(v), stop)) break;
      ++put;
    }
    return put;
  }
  // Takes every sample (moved from) without waiting: what does not fit now is kept and put on
  // as room comes. taken runs once, on any thread, when the last sample is on; until then the
  // caller counts its pass as under way. The default waits in PutAll.
  virtual void Offer(std::vector<define::MetricValue> items, std::function<void()> taken) {
    PutAll(items, {});
    taken();
  }
};

}  // namespace agent::cron
