// Uploads that other programs on the host hand to the agent: ThirdPartUpload and its gray copy.
#include <grpcpp/client_context.h>

#include <cstdio>

#include "config/config.h"
#include "grpc/call_util.h"
#include "grpc/conn_cache.h"
#include "grpc/counters.h"
#include "grpc/log_views.h"
#include "grpc/session.h"
#include "grpc/transfer.h"
#include "grpc/upload_channels.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "message/json_writer.h"
#include "tolvik3.grpc.pb.h"

namespace agent::grpc {
namespace {

std::string pointsText(int64_t total, int64_t invalid) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "points total:%lld,invalid num:%lld",
                static_cast<long long>(total), static_cast<long long>(invalid));
  return buf;
}

// The INFO line of a request or reply that another program's upload caused: an excerpt of text
// (bounded, token values masked, control bytes escaped). When that cut it short, the whole text,
// masked, goes to a DEBUG line.
void logBody(const char* tag, const char* what, const std::string& addr, const std::string& text) {
  log::INFOF("%s %s: %s,body: %s\n", tag, what, addr.c_str(), log::Excerpt(text).c_str());
  if (text.size() > log::kExcerptBytes && log::Enabled(log::kDebug)) {
    log::DEBUGF("%s %s: %s,whole body: %s\n", tag, what, addr.c_str(), log::Masked(text).c_str());
  }
}

// What differs between the plain and the gray upload.
struct UploadKind {
  const char* tag;  // log prefix
  bool gray;
  std::atomic<int64_t>* success;
  std::atomic<int64_t>* current;
  std::atomic<int64_t>* max;
  std::atomic<int64_t>* invalid;
};

const UploadKind kPlain{"[grpc][ThirdPartUpdate]", false,
                        &ThirdPartSuccessNum,      &ThirdPartCurrentLatency,
                        &ThirdPartMaxLatency,      &ThirdPartInvalidPoints};
const UploadKind kGray{"[grpc][ThirdPartGaryUpload]", true,
                       &ThirdPartGraySuccessNum,      &ThirdPartGrayCurrentLatency,
                       &ThirdPartGrayMaxLatency,      &ThirdPartGrayInvalidPoints};

UploadResult upload(const UploadKind& k, ::tolvik3::TransferRequest& req, int quiet) {
  UploadResult out;
  ResultMap& m = out.result;
  const int64_t n = req.metricvalues_size();
  // The plain upload reports a RetCode with every refusal; the gray one never does.
  auto refuse = [&](int64_t code, std::string message, base::Status err) {
    m["Message"] = std::move(message);
    if (!k.gray) m["RetCode"] = code;
    out.status = std::move(err);
    return out;
  };
  m["Total"] = n;
  if (k.gray) {
    m["Invalid"] = int64_t{0};
    m["SessionID"] = req.sessionid();
  } else {
    m["Valid"] = int64_t{0};
    m["SessionId"] = req.sessionid();
  }
  if (n == 0) {
    if (k.gray) return out;
    return refuse(110104, "empty point", base::Status::Ok());
  }

  auto cfg = config::Get();
  auto resolved = k.gray ? ResolveGrayAddr() : ResolveTransferAddr(*cfg);
  if (!resolved) {
    log::ERRORF("%s get transfer addr from zk failed:%s\n", k.tag, resolved.error().c_str());
    return refuse(110105, "get transfer addr from zk failed",
                  base::Status::Error(k.gray ? "get UpdateGary addr from zk failed"
                                             : "get transfer addr from zk failed"));
  }
  const std::string& addr = resolved.value();
  UploadChannels& channels = k.gray ? GrayUploadChannels() : PlainUploadChannels();
  auto ch = channels.Get(addr);
  if (!ch) {
    log::ERRORF("%s connection to transfer %s failed: %s\n", k.tag, addr.c_str(),
                ch.error().c_str());
    return refuse(110106, ch.error(), ch.status());
  }
  ::grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->Transfer.Timeout);
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  if (req.token().empty()) {
    log::ERRORF("%s Third part request token is empty\n", k.tag);
    return refuse(110107, "Third part request token is empty",
                  base::Status::Error("Third part request token is empty"));
  }
  if (quiet == 0) logBody(k.tag, "request to transfer", addr, TextFormWithoutToken(req));
  ::tolvik3::TransferResponse resp;
  auto st = ::tolvik3::Transfer::Stub(ch.value()).Update(&ctx, req, &resp);
  if (!st.ok()) {
    channels.CallFailed(addr, ch.value());
    auto text = StatusText(st);
    // The server's message may quote the caller's request.
    log::ERRORF("%s sender to transfer: %s failed: %s\n", k.tag, addr.c_str(),
                log::Excerpt(text).c_str());
    return refuse(110108, text, base::Status::Error(text));
  }
  *k.success += n;
  *k.current = resp.latency();
  RaiseMax(*k.max, resp.latency());
  logBody(k.tag, "response from transfer", addr, TransferReplyView(resp));

  const int64_t invalid = resp.invalid();
  if (invalid < 1) {
    m["Valid"] = n;
    return out;
  }
  *k.invalid = invalid;
  m["Invalid"] = invalid;
  if (invalid == n) {
    // The plain upload names its own record count, the gray one the reply's Total.
    auto text = pointsText(k.gray ? resp.total() : n, invalid);
    return refuse(110109, text, base::Status::Error(text));
  }
  m["Valid"] = n - invalid;
  m["Message"] = pointsText(resp.total(), invalid);
  return out;
}

}  // namespace

UploadResult ThirdPartUpload(::tolvik3::TransferRequest& req, int quiet) {
  return upload(kPlain, req, quiet);
}

UploadResult ThirdPartGrayUpload(::tolvik3::TransferRequest& req, int quiet) {
  return upload(kGray, req, quiet);
}

std::string ResultMapToJson(const ResultMap& m) {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    if (const auto* i = std::get_if<int64_t>(&value))
      w.Int(*i);
    else
      w.String(std::get<std::string>(value));
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::grpc
