// The loopback test server behind the grpc tests.
#include "fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace agent::grpc::testing {

// Each handler passes its request to record(), which decides the status. Update returns early on a
// failure, so updates() holds successful calls only, while seen() also holds the failed ones.
class FakeUpstream::Transfer final : public ::tolvik3::Transfer::Service {
 public:
  explicit Transfer(FakeUpstream* up) : up_(up) {}
  ::grpc::Status Update(::grpc::ServerContext* ctx, const ::tolvik3::TransferRequest* req,
                        ::tolvik3::TransferResponse* resp) override {
    auto st = up_->record(ctx, {"Update", "", req->sessionid(), req->ip(), req->token(),
                                req->metricvalues_size(), 0});
    if (!st.ok()) return st;
    // Taken only after record() has returned. That method locks the same non-recursive mutex, so
    // holding it across the call would deadlock.
    std::lock_guard lock(up_->mu_);
    up_->updates_.push_back(*req);
    *resp = up_->reply_;
    // Changes the copy in resp and not reply_, so a later call still finds the id empty and gets
    // its own.
    if (resp->sessionid().empty()) resp->set_sessionid(req->sessionid());
    return st;
  }
  ::grpc::Status StringUpdate(::grpc::ServerContext* ctx,
                              const ::tolvik3::TransferStringRequest* req,
                              ::tolvik3::TransferStringResponse* resp) override {
    // Filling the reply before the status is known does no harm, as gRPC sends no response message
    // with a failed status.
    resp->set_total(req->metricvalues_size());
    return up_->record(ctx, {"StringUpdate", "", req->sessionid(), req->ip(), req->token(),
                             req->metricvalues_size(), 0});
  }

 private:
  // Not owned. The FakeUpstream owns this service and stops the server in its destructor before
  // its members go away.
  FakeUpstream* up_;
};

// Handlers fill the reply first and let record() choose the status. Seen is initialised by
// position, and its second field, peer, stays empty because record() sets it from the context.
class FakeUpstream::Heart final : public ::tolvik3::HeartBeater::Service {
 public:
  explicit Heart(FakeUpstream* up) : up_(up) {}
  ::grpc::Status KernelLogConf(::grpc::ServerContext* ctx,
                               const ::tolvik3::KernelLogConfRequest* req,
                               ::tolvik3::KernelLogConfResponse* resp) override {
    auto* k = resp->add_klogconfs();
    k->set_id(1);
    k->set_name("oom");
    k->set_content("Out of memory");
    return up_->record(ctx, {"KernelLogConf", "", req->sessionid(), req->ip(), "", 0, 0});
  }
  ::grpc::Status HeartbeatAlive(::grpc::ServerContext* ctx,
                                const ::tolvik3::HeartbeatAliveRequest* req,
                                ::tolvik3::HeartbeatAliveResponse* resp) override {
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(req->timestamp());
    return up_->record(ctx,
                       {"HeartbeatAlive", "", req->sessionid(), req->ip(), "", 0, req->count()});
  }
  ::grpc::Status MonitorItems(::grpc::ServerContext* ctx, const ::tolvik3::MonitorItemsRequest* req,
                              ::tolvik3::MonitorItemsResponse* resp) override {
    {
      // The inner scope releases the mutex before record() locks it again.
      std::lock_guard lock(up_->mu_);
      *resp = up_->items_;
    }
    return up_->record(ctx, {"MonitorItems", "", req->sessionid(), req->ip(), "", 0, 0});
  }
  ::grpc::Status ReportVersion(::grpc::ServerContext* ctx,
                               const ::tolvik3::ReportVersionRequest* req,
                               ::tolvik3::ReportVersionResponse*) override {
    // Seen has no version field, so the version travels in the token slot.
    return up_->record(ctx,
                       {"ReportVersion", "", req->sessionid(), req->ip(), req->version(), 0, 0});
  }

 private:
  FakeUpstream* up_;
};

FakeUpstream::FakeUpstream()
    : transfer_(std::make_unique<Transfer>(this)), heart_(std::make_unique<Heart>(this)) {
  ::grpc::ServerBuilder b;
  // Port 0 lets the system pick a free port. BuildAndStart writes the number to port_, which
  // addr() and port() then report.
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
  // The builder takes plain pointers, so the services must outlive the server. They do, since
  // server_ is declared after them and is destroyed first.
  b.RegisterService(transfer_.get());
  b.RegisterService(heart_.get());
  server_ = b.BuildAndStart();
}

FakeUpstream::~FakeUpstream() { Shutdown(); }

void FakeUpstream::Shutdown() {
  {
    // The flag makes a second call return at once, as when the destructor follows an explicit
    // Shutdown(). The lock is dropped before waiting because running handlers need it to finish.
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
  }
  // A deadline of now cancels calls in progress, and a handler delayed in record() notices at its
  // next 5 ms step. Wait() then returns once the server has stopped.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void FakeUpstream::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

::grpc::Status FakeUpstream::record(::grpc::ServerContext* ctx, Seen s) {
  s.peer = ctx->peer();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    // Stored before the delay and the outcome, so calls that fail or are cancelled still appear in
    // seen(). The delay is copied out so that the sleep holds no lock.
    seen_.push_back(std::move(s));
    delay = delay_;
  }
  // Waits in steps, so that a shutdown meanwhile cancels the call.
  for (auto left = delay; left.count() > 0 && !ctx->IsCancelled();
       left -= std::chrono::milliseconds(5)) {
    // Delays round up to whole steps: 12 ms runs with 12, 7 and 2 left, so it sleeps three times,
    // 15 ms in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ctx->IsCancelled()) return ::grpc::Status::CANCELLED;
  // Read after the wait, so a FailWith() made during the delay applies to this call too.
  std::lock_guard lock(mu_);
  return fail_;
}

// The status stays in force for later calls until it is replaced; passing OK makes them succeed
// again.
void FakeUpstream::FailWith(::grpc::Status s) {
  std::lock_guard lock(mu_);
  fail_ = std::move(s);
}

void FakeUpstream::SetTransferReply(::tolvik3::TransferResponse r) {
  std::lock_guard lock(mu_);
  reply_ = std::move(r);
}

void FakeUpstream::SetMonitorItems(::tolvik3::MonitorItemsResponse r) {
  std::lock_guard lock(mu_);
  items_ = std::move(r);
}

std::vector<FakeUpstream::Seen> FakeUpstream::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<::tolvik3::TransferRequest> FakeUpstream::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

std::string ClosedAddr() {
  // Bind an ephemeral loopback port and release it without listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, so bind picks a free one, which getsockname then reads back into
  // the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace agent::grpc::testing
