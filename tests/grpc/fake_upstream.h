// A transfer and heartbeat server on a loopback port for the grpc tests: records every request
// with its peer and answers with settable replies or a settable failure.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvik3.grpc.pb.h"

namespace agent::grpc::testing {

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Every call fails with this status while it is not OK.
  void FailWith(::grpc::Status s);
  // Every call waits this long before it is answered.
  void SetDelay(std::chrono::milliseconds d);
  // Stops serving now: calls in progress are cancelled and the clients' connections closed.
  void Shutdown();
  // The reply of Update (SessionId is copied from the request when empty).
  void SetTransferReply(::tolvik3::TransferResponse r);
  void SetMonitorItems(::tolvik3::MonitorItemsResponse r);

  struct Seen {
    std::string method;
    std::string peer;
    std::string sessionId;
    std::string ip;
    std::string token;
    int samples = 0;
    int64_t count = 0;  // HeartbeatAlive
  };
  std::vector<Seen> seen() const;
  std::vector<::tolvik3::TransferRequest> updates() const;

 private:
  class Transfer;
  class Heart;
  friend class Transfer;
  friend class Heart;
  ::grpc::Status record(::grpc::ServerContext* ctx, Seen s);

  mutable std::mutex mu_;  // guards everything below
  ::grpc::Status fail_ = ::grpc::Status::OK;
  std::chrono::milliseconds delay_{0};
  bool down_ = false;
  ::tolvik3::TransferResponse reply_;
  ::tolvik3::MonitorItemsResponse items_;
  std::vector<Seen> seen_;
  std::vector<::tolvik3::TransferRequest> updates_;

  std::unique_ptr<Transfer> transfer_;
  std::unique_ptr<Heart> heart_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// A loopback port with no listener: dials to it fail.
std::string ClosedAddr();

}  // namespace agent::grpc::testing
