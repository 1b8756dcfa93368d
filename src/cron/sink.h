// Where a collection pass hands its stamped samples: the send queue in the agent, a capturing
// sink in tests.
#pragma once

#include <stop_token>

#include "define/metric_value.h"

namespace agent::cron {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one sample, waiting while there is no room. False when stop was requested.
  virtual bool Put(define::MetricValue v, std::stop_token stop) = 0;
};

}  // namespace agent::cron
