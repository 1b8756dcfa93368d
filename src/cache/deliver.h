// The one delivery routine of the pipeline: up to three attempts of one batch on one path, with
// random pauses between them. The batcher and both spool resenders call it; each decides what
// a failure means for it (spool the batch, keep the file).
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "cache/delivery_env.h"
#include "cache/sender.h"
#include "define/metric_value.h"
#include "grpc/outcome.h"

namespace agent::cache {

// Up to three attempts (0, 1, 2) of batch on path. Before attempt 1 it pauses up to 4 units and
// before attempt 2 up to 29, each time counting a retry of the path. It stops at the first kOk,
// and also at kPermanent: the server refuses this batch, and sending it again would get the same
// answer. onFailure(attempt, outcome) runs after every failed attempt (the caller's log line
// and counts). Returns the last outcome; kTransient when stop was requested during a pause.
grpc::SendOutcome Deliver(Path path, const std::vector<define::MetricValue>& batch,
                          const DeliveryEnv& env, std::stop_token stop,
                          const std::function<void(int, grpc::SendOutcome)>& onFailure);

}  // namespace agent::cache
