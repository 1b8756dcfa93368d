// The production sender: the transfer calls of the grpc component.
#include "cache/sender.h"

#include "grpc/transfer.h"

namespace agent::cache {
namespace {

class GrpcTransferSender final : public Sender {
 public:
  define::Status Update(const std::vector<define::MetricValue>& batch, int attempt) override {
    return grpc::Update(batch, attempt);
  }
  define::Status UpdateGary(const std::vector<define::MetricValue>& batch) override {
    return grpc::UpdateGary(batch);
  }
};

}  // namespace

Sender& TransferSender() {
  static GrpcTransferSender sender;
  return sender;
}

}  // namespace agent::cache
