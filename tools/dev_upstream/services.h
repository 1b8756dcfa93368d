// The Transfer and HeartBeater services of the development upstream.
#pragma once

#include "tolvik3.grpc.pb.h"
#include "upstream_state.h"

namespace devupstream {

// Declares two synchronous gRPC services that hold no data of their own but a reference to one
// UpstreamState. gRPC may call the handlers from several threads at once, so whatever they share
// has to go through that object, which locks. The state must outlive both services.
class TransferService final : public ::tolvik3::Transfer::Service {
 public:
  explicit TransferService(UpstreamState& s) : s_(s) {}
  ::grpc::Status Update(::grpc::ServerContext* ctx, const ::tolvik3::TransferRequest* req,
                        ::tolvik3::TransferResponse* resp) override;
  ::grpc::Status StringUpdate(::grpc::ServerContext* ctx,
                              const ::tolvik3::TransferStringRequest* req,
                              ::tolvik3::TransferStringResponse* resp) override;

 private:
  // Defined in the .cc file, which works because its only callers, Update() and StringUpdate(),
  // are there too.
  template <typename Req, typename Resp>
  ::grpc::Status answer(const char* method, ::grpc::ServerContext& ctx, const Req& req, Resp& resp);
  UpstreamState& s_;
};

// Each method passes a sample count of 0 to the state, so heartbeats and configuration reads raise
// the call counts but not the sample total.
class HeartBeaterService final : public ::tolvik3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(UpstreamState& s) : s_(s) {}
  ::grpc::Status KernelLogConf(::grpc::ServerContext* ctx,
                               const ::tolvik3::KernelLogConfRequest* req,
                               ::tolvik3::KernelLogConfResponse* resp) override;
  ::grpc::Status HeartbeatAlive(::grpc::ServerContext* ctx,
                                const ::tolvik3::HeartbeatAliveRequest* req,
                                ::tolvik3::HeartbeatAliveResponse* resp) override;
  ::grpc::Status MonitorItems(::grpc::ServerContext* ctx, const ::tolvik3::MonitorItemsRequest* req,
                              ::tolvik3::MonitorItemsResponse* resp) override;
  ::grpc::Status ReportVersion(::grpc::ServerContext* ctx,
                               const ::tolvik3::ReportVersionRequest* req,
                               ::tolvik3::ReportVersionResponse* resp) override;

 private:
  UpstreamState& s_;
};

}  // namespace devupstream
