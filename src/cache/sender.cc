// The production sender: the transfer calls of the grpc component.
#include "cache/sender.h"

#include "grpc/transfer.h"

namespace agent::cache {
namespace {

// Forwards batches to the free transfer functions of the grpc component and hands back the outcome
// they fill in; it holds no state, so one shared instance serves callers.
class GrpcTransferSender final : public Sender {
 public:
  grpc::SendOutcome Update(const std::vector<define::MetricValue>& batch, int attempt) override {
    // Stays kTransient if the call leaves it untouched.
    grpc::SendOutcome o = grpc::SendOutcome::kTransient;
    (void)grpc::Update(batch, attempt, &o);
    return o;
  }
  grpc::SendOutcome UpdateGray(const std::vector<define::MetricValue>& batch) override {
    grpc::SendOutcome o = grpc::SendOutcome::kTransient;
    (void)grpc::UpdateGray(batch, &o);
    return o;
  }
};

}  // namespace

Sender& TransferSender() {
  static GrpcTransferSender sender;
  return sender;
}

}  // namespace agent::cache
