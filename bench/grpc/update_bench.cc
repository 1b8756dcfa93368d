// Update round trips through the connection cache beside bare stub calls over one channel,
// both against the same loopback server, for batches of 1 and 1,000 samples.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>

#include "config/config.h"
#include "grpc/conn_cache.h"
#include "grpc/session.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "message/metric_value_json.h"
#include "nameservice/name_container.h"
#include "tolvik3.grpc.pb.h"

namespace {

// Measures Update through the agent's connection cache against a generated stub on one channel,
// with an in-process server as the far end of both. The first benchmark to ask for the server
// builds it, and building it also publishes the config and the name list, so the cached path has
// to ask for it before its first Update. The smaller benchmarks time the session id, the checkout
// and the stub on their own, to show where the difference between the two full paths goes.
class Sink final : public ::tolvik3::Transfer::Service {
  ::grpc::Status Update(::grpc::ServerContext*, const ::tolvik3::TransferRequest* req,
                        ::tolvik3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    resp->set_sessionid(req->sessionid());
    return ::grpc::Status::OK;
  }
};

struct Loopback {
  Sink sink;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  Loopback() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. gRPC fills in port during BuildAndStart, so it can
    // be read only after that call.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&sink);
    server = b.BuildAndStart();
    auto cfg = std::make_shared<agent::config::GlobalConfig>();
    cfg->Ip = "127.0.0.9";
    cfg->Transfer.Timeout = 30;
    cfg->Transfer.Token = "0000000000";
    agent::config::Publish(cfg);
    agent::nameservice::Names().SetNameBatch(agent::nameservice::kTransferNs, {"/bench/transfer/0"},
                                             {{"127.0.0.1", static_cast<uint32_t>(port), ""}});
    agent::log::SetLogLevel("INFO");
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

Loopback& Server() {
  // Built once, on first use, and never deleted, so no server shutdown runs during static
  // destruction.
  static Loopback* s = new Loopback();
  return *s;
}

std::vector<agent::define::MetricValue> Batch(int64_t n) {
  std::vector<agent::define::MetricValue> b;
  // Tags repeat after 64 samples: sample 64 is cpu0 again, and a batch of 1,000 holds 64 distinct
  // tags.
  for (int64_t i = 0; i < n; ++i)
    b.push_back({"sys.host.cpu.usage", "127.0.0.9", "cpu=cpu" + std::to_string(i % 64), 12.5,
                 1700000000, "gauge", 60});
  return b;
}

void BM_UpdateThroughCache(benchmark::State& state) {
  // Called for its side effects: Update is given no address, so the config and names must be
  // published first.
  Server();
  auto batch = Batch(state.range(0));
  for (auto _ : state) {
    auto st = agent::grpc::Update(batch, 1);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same request built the same way, sent by the generated stub over one long-lived channel.
void bareStub(benchmark::State& state, std::shared_ptr<::grpc::Channel> channel) {
  ::tolvik3::Transfer::Stub stub(channel);
  auto batch = Batch(state.range(0));
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    // A deadline is a point in time, not a duration, so each call needs a new one.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::tolvik3::TransferRequest req;
    // A constant id keeps the cost of NewSessionId out of this path.
    req.set_sessionid("00000000-0000-4000-8000-000000000000");
    req.set_ip("127.0.0.9");
    req.set_token("0000000000");
    for (const auto& mv : batch) agent::message::MetricValueToProto(mv, req.add_metricvalues());
    ::tolvik3::TransferResponse resp;
    auto st = stub.Update(&ctx, req, &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BareStub(benchmark::State& state) {
  bareStub(state, ::grpc::CreateChannel(Server().addr(), ::grpc::InsecureChannelCredentials()));
}

// The same over a channel dialled with the cache's settings.
void BM_BareStubCacheDial(benchmark::State& state) {
  bareStub(state, agent::grpc::Dial(Server().addr(), false).value());
}

// The pieces the cache path adds to a call, one by one.
void BM_SessionId(benchmark::State& state) {
  for (auto _ : state) {
    auto id = agent::grpc::NewSessionId();
    benchmark::DoNotOptimize(id);
  }
}

void BM_CheckOutAndRelease(benchmark::State& state) {
  auto& srv = Server();
  for (auto _ : state) {
    // got lives for one pass, so its destruction is timed along with the checkout.
    auto got = agent::grpc::GGrpcCache().GetOneConn(srv.addr());
    if (!got.ok()) state.SkipWithError("no connection");
  }
}

void BM_StubPerCall(benchmark::State& state) {
  auto& srv = Server();
  // Checked out before the loop, so only the stub's construction is timed.
  auto got = agent::grpc::GGrpcCache().GetOneConn(srv.addr());
  for (auto _ : state) {
    ::tolvik3::Transfer::Stub stub(got->conn->C);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_SessionId);
BENCHMARK(BM_CheckOutAndRelease);
BENCHMARK(BM_StubPerCall);
// Real time, because the calling thread mostly waits while other threads serve the call.
BENCHMARK(BM_BareStub)->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(BM_BareStubCacheDial)->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UpdateThroughCache)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
