// The heartbeat-server calls: connection from HbsGrpcCache, deadline, request line, call, reply.
#include "grpc/heartbeat.h"

#include <grpcpp/client_context.h>

#include "base/clock.h"
#include "config/config.h"
#include "grpc/call_util.h"
#include "grpc/conn_cache.h"
#include "grpc/counters.h"
#include "grpc/log_views.h"
#include "grpc/session.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "tolvik3.grpc.pb.h"

namespace agent::grpc {
namespace {

// A connection to this host's heartbeat server; logs "[grpc][<op>] connect to hbs failed".
base::Result<CheckedOut> checkOut(const char* op) {
  // GetOneHbsConn receives chosen to fill in, so that the failure line can name a server even
  // though no connection came back.
  std::string chosen;
  auto got = HbsGrpcCache().GetOneHbsConn(&chosen);
  if (!got) {
    log::ERRORF("[grpc][%s] connect to hbs failed, add:%s, error:%s\n", op, chosen.c_str(),
                got.error().c_str());
    return got;
  }
  // A reused connection skips this block, so the counter and the gauge follow connections opened,
  // not calls made. The gauge is set to the running total, not to a step: the third new connection
  // sets it to 3.
  if (got->created) {
    int64_t n = ++HbsCreateGrpcConnections;
    metrics::AgentGauges()
        .heartbeat_connections_create.WithLabels({"HbsCreate"})
        .Set(static_cast<double>(n));
  }
  return got;
}

// Reads the configuration on each call instead of keeping a copy, so a request uses the value in
// force when it starts.
int64_t timeout() { return config::Get()->Heartbeat.Timeout; }

}  // namespace

// Sets the pattern for the three calls below: lease a connection, set the deadline, fill the
// request, make one blocking call, then turn a gRPC failure into an error. Nothing here retries,
// so repeating a failed call is up to the caller.
base::Result<::tolvik3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  auto got = checkOut("MinePlugins");
  if (!got) return got.status();
  // A copy of the address, so the log lines after CallFailed do not depend on the leased
  // connection.
  const std::string addr = got->conn->addr;
  ::grpc::ClientContext ctx;  // declared after the lease: gone before the connection is released
  // A ClientContext serves a single call, and its deadline must be set before that call starts.
  SetDeadline(ctx, timeout());
  ::tolvik3::MonitorItemsRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  // The level check keeps the request from being rendered to text when debug logging is off.
  if (log::Enabled(log::kDebug))
    log::DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s\n", addr.c_str(),
                TextForm(req).c_str());
  ::tolvik3::MonitorItemsResponse resp;
  // The temporary Stub lives until the end of this statement, which is long enough because the
  // synchronous call returns only with a reply, an error or an expired deadline.
  auto st = ::tolvik3::HeartBeater::Stub(got->conn->C).MonitorItems(&ctx, req, &resp);
  if (!st.ok()) {
    // CallFailed belongs to the lease (dot), not to the connection behind it (arrow), and has to
    // run before got goes out of scope and gives the connection back.
    got->conn.CallFailed();
    auto text = StatusText(st);
    log::ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s\n", addr.c_str(),
                text.c_str());
    return base::Status::Error(text);
  }
  // The answer may be long (thousands of items): the INFO line shows an excerpt.
  log::INFOF("[grpc][MinePlugins] response from hbs %s,body: %s\n", addr.c_str(),
             log::Excerpt(TextForm(resp)).c_str());
  return resp;
}

base::Result<::tolvik3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip) {
  auto got = checkOut("MineHeartbeatAlive");
  if (!got) return got.status();
  const std::string addr = got->conn->addr;
  ::grpc::ClientContext ctx;
  SetDeadline(ctx, timeout());
  ::tolvik3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  // Taken after the connection was obtained, so time spent connecting does not make the timestamp
  // stale.
  req.set_timestamp(base::SystemClock().NowUnix());
  req.set_count(count);
  if (log::Enabled(log::kDebug))
    log::DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s\n", addr.c_str(),
                JsonForm(req).c_str());
  ::tolvik3::HeartbeatAliveResponse resp;
  auto st = ::tolvik3::HeartBeater::Stub(got->conn->C).HeartbeatAlive(&ctx, req, &resp);
  if (!st.ok()) {
    got->conn.CallFailed();
    auto text = StatusText(st);
    log::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s\n", addr.c_str(),
                text.c_str());
    return base::Status::Error(text);
  }
  log::INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s\n", addr.c_str(),
             AliveReplyView(resp).c_str());
  return resp;
}

base::Result<::tolvik3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  auto got = checkOut("MineKernelLogKeywords");
  if (!got) return got.status();
  const std::string addr = got->conn->addr;
  ::grpc::ClientContext ctx;
  SetDeadline(ctx, timeout());
  ::tolvik3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(base::SystemClock().NowUnix());
  if (log::Enabled(log::kDebug))
    log::DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s\n", addr.c_str(),
                JsonForm(req).c_str());
  ::tolvik3::KernelLogConfResponse resp;
  auto st = ::tolvik3::HeartBeater::Stub(got->conn->C).KernelLogConf(&ctx, req, &resp);
  if (!st.ok()) {
    got->conn.CallFailed();
    auto text = StatusText(st);
    log::ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s\n", addr.c_str(),
                text.c_str());
    return base::Status::Error(text);
  }
  // The list of rules has no fixed length, so only an excerpt is logged; the caller still gets the
  // whole reply.
  log::INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s\n", addr.c_str(),
             log::Excerpt(KlogReplyView(resp)).c_str());
  return resp;
}

base::Status ReportVersion(const std::string& ip, const std::string& version) {
  auto got = checkOut("ReportVersion");
  if (!got) return got.status();
  const std::string addr = got->conn->addr;
  ::grpc::ClientContext ctx;
  SetDeadline(ctx, timeout());
  ::tolvik3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  req.set_sessionid(NewSessionId());
  if (log::Enabled(log::kDebug))
    log::DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s\n", addr.c_str(),
                TextForm(req).c_str());
  ::tolvik3::ReportVersionResponse resp;
  auto st = ::tolvik3::HeartBeater::Stub(got->conn->C).ReportVersion(&ctx, req, &resp);
  if (!st.ok()) {
    got->conn.CallFailed();
    log::ERRORF("[grpc][ReportVersion] failed: %s\n", StatusText(st).c_str());
    return base::Status::Error(StatusText(st));
  }
  // The reply is used for this debug line only and then dropped, which is why the function returns
  // a bare Status.
  if (log::Enabled(log::kDebug))
    log::DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s\n", addr.c_str(),
                TextForm(resp).c_str());
  return base::Status::Ok();
}

}  // namespace agent::grpc
