// The mini-host relay: its listener, its routes and the four forwarding handlers.
#include "http/bare_metal.h"

#include "config/config.h"
#include "grpc/heartbeat.h"
#include "grpc/transfer.h"
#include "http/answer.h"
#include "http/bounded_decode.h"
#include "http/counters.h"
#include "http/listener.h"
#include "http/sample_check.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "message/json_codec.h"
#include "message/json_writer.h"
#include "message/text_form.h"

namespace agent::http {
namespace {

// {"Message": <message of code>, "RetCode": code}, status 400.
void refuse(Response& res, int64_t code) {
  grpc::ResultMap m{{"Message", RefusalMessage(code)}, {"RetCode", code}};
  AnswerJson(res, 400, grpc::ResultMapToJson(m));
}

void ok(Response& res) {
  grpc::ResultMap m{{"Message", std::string("ok")}, {"RetCode", int64_t{0}}};
  AnswerJson(res, 200, grpc::ResultMapToJson(m));
}

// Reads the body and decodes it into msg; answers and logs a refusal and returns false when it
// cannot. op names the handler in the log lines.
bool readRequest(const char* op, const Request& req, Response& res,
                 google::protobuf::Message* msg) {
  // A failed read leaves req.body empty, so this is checked first; the decoder would otherwise see
  // an empty string and the real cause would be lost.
  if (!req.bodyError.empty()) {
    log::ERRORF("[http][%s] get raw data error: %s\n", op, req.bodyError.c_str());
    refuse(res, kErrorData);
    return false;
  }
  if (auto parsed = DecodeBounded(req.body, msg); !parsed.ok()) {
    log::ERRORF("[http][%s] Invalid data Format: %s\n", op, log::Excerpt(parsed.message()).c_str());
    refuse(res, kInvalidFormat);
    return false;
  }
  return true;
}

std::string miniIp() { return config::Get()->Ip + "-mini"; }

}  // namespace

// The four forwarding routes run on the pool because they wait for upstream calls, and three of
// them may first wait for a decode place. On the loop such a wait would hold up the other
// connections it serves.
void router4BareMetal(Router& r) {
  r.Get("/host",
        [](const Request&, Response& res) { AnswerJson(res, 200, JsonString(config::Get()->Ip)); });
  r.Post("/upload", Upload4MiniHost, Runs::kOnPool);
  r.Post("/heartbeat", Heartbeat4MiniHost, Runs::kOnPool);
  r.Post("/process", ProcessCollectTask4MiniHost, Runs::kOnPool);
  r.Post("/klog", KLogConfMiniHost, Runs::kOnPool);
}

base::Status startHttp4BareMetal(ServerLoop& loop, const std::string& host, int64_t port) {
  Router r;
  router4BareMetal(r);
  Limits limits;
  limits.idle = kBareMetalIdle;
  limits.maxConnections = ConnectionsPerListener();
  auto listener = loop.Add(host, port, std::move(r), limits);
  // Bind and Start are separate steps, so an address that cannot be bound comes back to the caller
  // as an error and Start is not reached.
  auto bound = listener->Bind();
  if (!bound.ok()) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s\n",
                listener->addr().c_str(), bound.message().c_str());
    return bound;
  }
  listener->Start();
  return base::Status::Ok();
}

void Upload4MiniHost(const Request& req, Response& res) {
  ::tolvik3::TransferRequest request;
  if (!readRequest("Upload4MiniHost", req, res, &request)) return;
  // Taken before the checks so that a refusal carries them too: two samples of which the second is
  // bad answer Total 2 together with the second one's Message and RetCode.
  grpc::ResultMap answer{{"Total", static_cast<int64_t>(request.metricvalues_size())},
                         {"SessionId", request.sessionid()}};
  // Replaces whatever ip the mini host sent, so it has to stay ahead of the forwarding call.
  request.set_ip(config::Get()->Ip + "-minihost");
  for (const auto& mv : request.metricvalues()) {
    const int64_t code = CheckSample(mv, CheckSet::kMiniHost);
    // The first bad sample refuses the whole upload; nothing has been forwarded at this point, so
    // the good samples before it are not sent either.
    if (code == 0) continue;
    // Of the codes CheckSample gives, only this one is counted here; the others are logged and
    // answered without touching the counter, unlike in "/api/upload".
    if (code == kTimestampInvalid) ++ThirdPartFailedNum;
    log::ERRORF("[http][Upload4MiniHost]%s, check data failed, <nil>, data: %s\n",
                log::Excerpt(request.sessionid()).c_str(),
                log::Excerpt(message::ShortText(mv)).c_str());
    answer["Message"] = RefusalMessage(code);
    answer["RetCode"] = code;
    return AnswerJson(res, 400, grpc::ResultMapToJson(answer));
  }
  auto sent = grpc::ThirdPartUpload(request, 0);
  if (!sent.status.ok()) {
    ++ThirdPartFailedNum;
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s\n",
                log::Excerpt(request.sessionid()).c_str(), request.ip().c_str(),
                log::Excerpt(sent.status.message()).c_str());
    // Answers the table the failed call returned, not the local one, so the Total and SessionId
    // set above are not added to it.
    return AnswerJson(res, 400, grpc::ResultMapToJson(sent.result));
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = int64_t{0};
  AnswerJson(res, 200, grpc::ResultMapToJson(answer));
}

void Heartbeat4MiniHost(const Request& req, Response& res) {
  ::tolvik3::HeartbeatAliveRequest request;
  if (!readRequest("Heartbeat4MiniHost", req, res, &request)) return;
  // Only the count comes from the request; the name the signal goes out under is built from the
  // agent's own configuration.
  if (auto sent = grpc::MineHeartbeatAlive(request.count(), miniIp()); !sent.ok()) {
    log::ERROR("[http][Heartbeat4MiniHost] Send heartbeat info failed, err:", sent.error());
    return refuse(res, kUpstreamFailed);
  }
  ok(res);
}

void ProcessCollectTask4MiniHost(const Request& req, Response& res) {
  ::tolvik3::AgentHeartbeatRequest request;
  // Nothing in the decoded request is used afterwards; decoding it only serves to refuse a
  // malformed body.
  if (!readRequest("ProcessCollectTask4MiniHost", req, res, &request)) return;
  auto items = grpc::MinePlugins(miniIp());
  if (!items.ok()) {
    log::ERROR("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err:",
               items.error());
    return refuse(res, kUpstreamFailed);
  }
  message::JsonWriter w;
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  w.Key("Port");
  // An empty list is written as null, not as []: ports 80 and 443 give "Port":[80,443], none gives
  // "Port":null. "Process" below follows the same rule, so readers have to accept both forms.
  if (items->monitorports().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t port : items->monitorports()) w.Uint(port);
    w.EndArray();
  }
  w.Key("Process");
  if (items->monitorprocesses().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : items->monitorprocesses()) {
      w.BeginObject();
      // Fields at their default are left out, so an entry with an empty name and type 0 becomes
      // {}.
      if (!p.processname().empty()) {
        w.Key("ProcessName");
        w.String(p.processname());
      }
      if (p.processtype() != 0) {
        w.Key("ProcessType");
        w.Int(p.processtype());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("RetCode");
  w.Int(0);
  w.EndObject();
  AnswerJson(res, 200, w.Take());
}

void KLogConfMiniHost(const Request& req, Response& res) {
  // The body is not decoded, only required to have arrived, so its content does not matter; that
  // is why readRequest is not used here.
  if (!req.bodyError.empty()) {
    log::ERROR("[http][KLogConfMiniHost] get raw data error:", req.bodyError);
    return refuse(res, kErrorData);
  }
  auto rules = grpc::MineKernelLogKeywords("minihost");
  if (!rules.ok()) {
    log::ERROR("[http][KLogConfMiniHost] get raw data error:", rules.error());
    return refuse(res, kErrorData);
  }
  auto dataSet = message::ToJson(rules.value());
  if (!dataSet.ok()) {
    log::ERROR("[http][KLogConfMiniHost] get raw data error:", dataSet.error());
    return refuse(res, kErrorData);
  }
  message::JsonWriter w;
  w.BeginObject();
  w.Key("DataSet");
  // ToJson has already produced JSON text, so it goes in unquoted; String would turn the rules
  // into one long string value.
  w.Raw(dataSet.value());
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(0);
  w.EndObject();
  AnswerJson(res, 200, w.Take());
}

}  // namespace agent::http
