// The agent's own sends to the transfer servers: Update, StringUpdate and UpdateGray.
#include "grpc/transfer.h"

#include <grpcpp/client_context.h>

#include <chrono>

#include "config/config.h"
#include "grpc/call_util.h"
#include "grpc/conn_cache.h"
#include "grpc/counters.h"
#include "grpc/log_views.h"
#include "grpc/session.h"
#include "log/log.h"
#include "message/metric_value_json.h"
#include "metrics/gauges.h"
#include "nameservice/name_container.h"
#include "tolvik3.grpc.pb.h"

namespace agent::grpc {

namespace {

// Accepts null, so the overloads without an outcome can pass nullptr and share the same code.
void setOutcome(SendOutcome* o, SendOutcome v) {
  if (o) *o = v;
}

::tolvik3::TransferRequest buildRequest(const config::GlobalConfig& cfg,
                                        const std::vector<define::MetricValue>& batch) {
  ::tolvik3::TransferRequest req;
  // Each built request gets a new id, so a batch sent again by another Update call carries a
  // different session id.
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg.Ip);
  // Protobuf counts elements in int, hence the cast. Reserving first avoids regrowing the field
  // while the loop appends.
  req.mutable_metricvalues()->Reserve(static_cast<int>(batch.size()));
  for (const auto& mv : batch) message::MetricValueToProto(mv, req.add_metricvalues());
  req.set_token(cfg.Transfer.Token);
  return req;
}

}  // namespace

base::Status Update(const std::vector<define::MetricValue>& batch, int attempt) {
  return Update(batch, attempt, nullptr);
}

base::Status Update(const std::vector<define::MetricValue>& batch, int attempt,
                    SendOutcome* outcome) {
  // Starting from kOk lets both successful returns leave the outcome alone; the failing returns
  // below overwrite it.
  setOutcome(outcome, SendOutcome::kOk);
  // Checked before an address is resolved or a connection leased, so an empty batch touches no
  // server and no counter.
  if (batch.empty()) return base::Status::Ok();
  auto cfg = config::Get();
  auto resolved = ResolveTransferAddr(*cfg);
  if (!resolved) {
    log::ERRORF("[grpc][Update] get transfer addr from zk failed:%s\n", resolved.error().c_str());
    // Nothing was sent yet, and the same batch may go out once an address can be found, so this is
    // transient rather than permanent.
    setOutcome(outcome, SendOutcome::kTransient);
    // The caller gets this fixed text; the underlying cause appears only in the log line above.
    return base::Status::Error("get transfer addr from zk failed");
  }
  auto got = GGrpcCache().GetOneConn(resolved.value());
  if (!got) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n",
                resolved.value().c_str(), got.error().c_str());
    setOutcome(outcome, SendOutcome::kTransient);
    return got.status();
  }
  CheckedOut& co = got.value();
  // The connection may be pooled under an address other than the resolved one; the log lines then
  // name the pooled address.
  const std::string addr = co.pooledAddr.empty() ? resolved.value() : co.pooledAddr;
  if (co.created) {
    int64_t n = ++TransferCreateGrpcConnections;
    metrics::AgentGauges()
        .transfer_connections_create.WithLabels({"TransferCreate"})
        .Set(static_cast<double>(n));
  }
  ::grpc::ClientContext ctx;  // declared after the lease: gone before the connection is released
  SetDeadline(ctx, cfg->Transfer.Timeout);
  auto req = buildRequest(*cfg, batch);
  if (attempt == 0 && log::Enabled(log::kDebug)) {
    log::DEBUGF("[grpc][Update] request to transfer: %s,body: %s\n", addr.c_str(),
                TextFormWithoutToken(req).c_str());
  }
  ::tolvik3::TransferResponse resp;
  auto st = ::tolvik3::Transfer::Stub(co.conn->C).Update(&ctx, req, &resp);
  if (!st.ok()) {
    co.conn.CallFailed();
    auto text = StatusText(st);
    log::ERRORF("[grpc][Update] sender to transfer: %s failed: %s\n", addr.c_str(), text.c_str());
    // The status decides whether a repeat makes sense: UNAVAILABLE gives kTransient,
    // INVALID_ARGUMENT gives kPermanent.
    setOutcome(outcome, Classify(st));
    return base::Status::Error(text);
  }
  // Counts samples, not calls: a batch of 200 adds 200. Failed calls have returned above and add
  // nothing.
  TransferSuccessNum += static_cast<int64_t>(batch.size());
  // The current value is overwritten by each reply, while the maximum only rises: latencies of 30
  // and then 12 leave 12 as current and 30 as maximum.
  TransferCurrentLatency = resp.latency();
  RaiseMax(TransferMaxLatency, resp.latency());
  if (log::Enabled(log::kDebug)) {
    log::DEBUGF("[grpc][Update] response from transfer: %s,body: %s\n", addr.c_str(),
                TransferReplyView(resp).c_str());
  }
  return base::Status::Ok();
}

// Works without the cache: the channel is dialled for this call, so there is no lease to release,
// no CallFailed and no creation counter. An empty list of values is still sent.
base::Status StringUpdate(
    const std::vector<::tolvik3::TransferStringRequest::MetricValue>& values) {
  auto cfg = config::Get();
  auto resolved = ResolveTransferAddr(*cfg);
  if (!resolved) {
    log::ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:%s\n",
                resolved.error().c_str());
    return base::Status::Error("get transfer addr from zk failed");
  }
  // A reference into resolved, which therefore has to outlive the last log line.
  const std::string& addr = resolved.value();
  auto ch = Dial(addr, true);
  if (!ch) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s\n", addr.c_str(),
                ch.error().c_str());
    return ch.status();
  }
  ::grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->Transfer.Timeout);
  ::tolvik3::TransferStringRequest req;
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg->Ip);
  for (const auto& v : values) *req.add_metricvalues() = v;
  req.set_token(cfg->Transfer.Token);
  log::INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s\n", addr.c_str(),
             StringRequestView(req).c_str());
  ::tolvik3::TransferStringResponse resp;
  auto st = ::tolvik3::Transfer::Stub(ch.value()).StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    auto text = StatusText(st);
    log::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s\n", addr.c_str(),
                text.c_str());
    return base::Status::Error(text);
  }
  log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s\n", addr.c_str(),
             TransferReplyView(resp).c_str());
  return base::Status::Ok();
}

base::Status UpdateGray(const std::vector<define::MetricValue>& batch) {
  return UpdateGray(batch, nullptr);
}

// Follows the steps of Update without the cache, and leaves the Transfer counters alone, so gray
// sends do not mix with the figures of the main path.
base::Status UpdateGray(const std::vector<define::MetricValue>& batch, SendOutcome* outcome) {
  setOutcome(outcome, SendOutcome::kOk);
  auto cfg = config::Get();
  auto resolved = ResolveGrayAddr();
  if (!resolved) {
    log::ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:%s\n",
                resolved.error().c_str());
    setOutcome(outcome, SendOutcome::kTransient);
    return base::Status::Error("get UpdateGary addr from zk failed");
  }
  const std::string& addr = resolved.value();
  auto ch = Dial(addr, true);
  if (!ch) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s\n", addr.c_str(),
                ch.error().c_str());
    setOutcome(outcome, SendOutcome::kTransient);
    return ch.status();
  }
  ::grpc::ClientContext ctx;
  // The gray send shares the main transfer's settings: its timeout here and, through buildRequest,
  // its token.
  SetDeadline(ctx, cfg->Transfer.Timeout);
  auto req = buildRequest(*cfg, batch);
  log::INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s\n", addr.c_str(),
             TextFormWithoutToken(req).c_str());
  ::tolvik3::TransferResponse resp;
  auto st = ::tolvik3::Transfer::Stub(ch.value()).Update(&ctx, req, &resp);
  if (!st.ok()) {
    auto text = StatusText(st);
    log::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s\n", addr.c_str(),
                text.c_str());
    // The call was made, so its status decides; the two earlier failures are transient whatever
    // their cause.
    setOutcome(outcome, Classify(st));
    return base::Status::Error(text);
  }
  log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s\n", addr.c_str(),
             TransferReplyView(resp).c_str());
  return base::Status::Ok();
}

}  // namespace agent::grpc
