// Request handling: log and count, apply the run-time behaviour, answer.
#include "services.h"

#include <algorithm>
#include <chrono>

#include "message/json_codec.h"
#include "message/text_form.h"

namespace devupstream {
namespace {

// Answers each RPC in the same steps: hand the request to UpstreamState::onRequest(), which logs,
// counts, delays and decides the status, return at once if that status is an error, else fill the
// response. The two Transfer methods share answer(), while the HeartBeater methods pass 0 samples
// and a short text of request fields. The content of the KernelLogConf and MonitorItems replies
// comes from the shared state. The first point of a request serves as the logged example, in JSON
// or, if that conversion fails, in short text form.
template <typename M>
std::string firstSample(const M& req) {
  if (req.metricvalues_size() == 0) return "";
  auto json = agent::message::ToJson(req.metricvalues(0));
  return json.ok() ? json.value() : agent::message::ShortText(req.metricvalues(0));
}

// Steady clock, so only the difference of two readings has a meaning, and setting the system time
// cannot make a latency negative.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Both transfer methods answer alike: count the points, refuse the configured number of them.
template <typename Req, typename Resp>
::grpc::Status TransferService::answer(const char* method, ::grpc::ServerContext& ctx,
                                       const Req& req, Resp& resp) {
  // Read before onRequest(), so the reported latency includes a configured delay.
  int64_t start = nowNanos();
  int n = req.metricvalues_size();
  auto st = s_.onRequest(method, ctx.peer(), req, n, firstSample(req));
  if (!st.ok()) return st;
  // Capped at the points received: with invalid set to 5, a request of 3 points reports 3. The
  // setting is read after the delay, so a change made meanwhile already counts.
  int64_t invalid = std::min<int64_t>(s_.behaviour().invalid, n);
  resp.set_total(n);
  resp.set_invalid(invalid);
  resp.set_latency(nowNanos() - start);
  resp.set_message(invalid > 0 ? "invalid points" : "ok");
  resp.set_sessionid(req.sessionid());
  return st;
}

::grpc::Status TransferService::Update(::grpc::ServerContext* ctx,
                                       const ::tolvik3::TransferRequest* req,
                                       ::tolvik3::TransferResponse* resp) {
  return answer("Update", *ctx, *req, *resp);
}

::grpc::Status TransferService::StringUpdate(::grpc::ServerContext* ctx,
                                             const ::tolvik3::TransferStringRequest* req,
                                             ::tolvik3::TransferStringResponse* resp) {
  return answer("StringUpdate", *ctx, *req, *resp);
}

::grpc::Status HeartBeaterService::KernelLogConf(::grpc::ServerContext* ctx,
                                                 const ::tolvik3::KernelLogConfRequest* req,
                                                 ::tolvik3::KernelLogConfResponse* resp) {
  auto st = s_.onRequest("KernelLogConf", ctx->peer(), *req, 0, "ip=" + req->ip());
  if (!st.ok()) return st;
  *resp = s_.klogConfs();
  // Set after the assignment above, which replaces the whole message and would wipe it.
  resp->set_sessionid(req->sessionid());
  return st;
}

::grpc::Status HeartBeaterService::HeartbeatAlive(::grpc::ServerContext* ctx,
                                                  const ::tolvik3::HeartbeatAliveRequest* req,
                                                  ::tolvik3::HeartbeatAliveResponse* resp) {
  auto st = s_.onRequest("HeartbeatAlive", ctx->peer(), *req, 0,
                         "ip=" + req->ip() + " count=" + std::to_string(req->count()));
  if (!st.ok()) return st;
  resp->set_ip(req->ip());
  resp->set_count(req->count());
  resp->set_timestamp(req->timestamp());
  return st;
}

::grpc::Status HeartBeaterService::MonitorItems(::grpc::ServerContext* ctx,
                                                const ::tolvik3::MonitorItemsRequest* req,
                                                ::tolvik3::MonitorItemsResponse* resp) {
  auto st = s_.onRequest("MonitorItems", ctx->peer(), *req, 0, "ip=" + req->ip());
  if (!st.ok()) return st;
  *resp = s_.monitorItems();
  // As in KernelLogConf(), the session id must follow the assignment.
  resp->set_sessionid(req->sessionid());
  return st;
}

::grpc::Status HeartBeaterService::ReportVersion(::grpc::ServerContext* ctx,
                                                 const ::tolvik3::ReportVersionRequest* req,
                                                 ::tolvik3::ReportVersionResponse* resp) {
  auto st = s_.onRequest("ReportVersion", ctx->peer(), *req, 0,
                         "ip=" + req->ip() + " version=" + req->version());
  if (!st.ok()) return st;
  resp->set_sessionid(req->sessionid());
  return st;
}

}  // namespace devupstream
