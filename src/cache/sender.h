// What the send queue and the spool resenders deliver through: the transfer calls behind a small
// interface, so tests can pass a fake that succeeds or fails on command. Every answer is a
// grpc::SendOutcome, the one classification the delivery routine decides on.
#pragma once

#include <vector>

#include "define/metric_value.h"
#include "grpc/outcome.h"

namespace agent::cache {

// The two delivery paths: the transfer service, and the gray transfer service that receives a
// copy of everything when transfer.gray is set.
enum class Path { kPlain, kGray };

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends a batch to the transfer service; attempt (0, 1, 2) only decides whether it is logged.
  virtual grpc::SendOutcome Update(const std::vector<define::MetricValue>& batch, int attempt) = 0;
  // Sends a batch to the gray transfer service.
  virtual grpc::SendOutcome UpdateGray(const std::vector<define::MetricValue>& batch) = 0;

  grpc::SendOutcome Send(Path path, const std::vector<define::MetricValue>& batch, int attempt) {
    return path == Path::kGray ? UpdateGray(batch) : Update(batch, attempt);
  }
};

// The production sender: the gRPC transfer calls. Thread-safe.
Sender& TransferSender();

}  // namespace agent::cache
