// What the send queue and the spool resenders deliver through: the transfer calls behind a small
// interface, so tests can pass a fake that succeeds or fails on command.
#pragma once

#include <vector>

#include "define/metric_value.h"
#include "define/status.h"

namespace agent::cache {

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends a batch to the transfer service; attempt (0, 1, 2) only decides whether it is logged.
  virtual define::Status Update(const std::vector<define::MetricValue>& batch, int attempt) = 0;
  // Sends a batch to the gray transfer service.
  virtual define::Status UpdateGary(const std::vector<define::MetricValue>& batch) = 0;
};

// The production sender: the gRPC transfer calls. Thread-safe.
Sender& TransferSender();

}  // namespace agent::cache
