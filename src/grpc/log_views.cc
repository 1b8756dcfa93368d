// Log views of the upstream messages.
#include "grpc/log_views.h"

#include "message/json_codec.h"
#include "message/json_writer.h"
#include "message/text_form.h"

namespace agent::grpc {
namespace {

// The returned literals have static storage, so the pointer stays valid for the caller. A value
// not listed here shares the name UNKNOWN with the real code of that name.
const char* CodeName(::grpc::StatusCode c) {
  switch (c) {
    case ::grpc::StatusCode::OK:
      return "OK";
    case ::grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED:
      return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

// A template because the two transfer replies are separate generated types that merely have the
// same accessors; a type lacking one of them fails to compile. Keys are written unconditionally,
// so zeros stay visible: an invalid count of 0 prints as "Invalid":0, where JsonForm would leave
// it out.
template <typename R>
std::string replyView(const R& r) {
  message::JsonWriter w;
  w.BeginObject();
  w.Key("Total");
  w.Int(r.total());
  w.Key("Invalid");
  w.Int(r.invalid());
  w.Key("Latency");
  w.Int(r.latency());
  w.Key("Message");
  w.String(r.message());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

}  // namespace

// An OK status gets no special treatment and would read "rpc error: code = OK desc = ", so callers
// test ok() first.
std::string StatusText(const ::grpc::Status& s) {
  return std::string("rpc error: code = ") + CodeName(s.error_code()) +
         " desc = " + s.error_message();
}

std::string TextForm(const google::protobuf::Message& m) { return message::ShortText(m); }

// TransferRequest log lines go through this form, because the token is already in the message by
// the time it is logged.
std::string TextFormWithoutToken(const google::protobuf::Message& m) {
  return message::ShortTextWithoutToken(m);
}

std::string JsonForm(const google::protobuf::Message& m) {
  auto json = message::ToJson(m);
  // Only a non-finite double has no JSON form; the line then shows the text form instead.
  return json.ok() ? json.value() : message::ShortText(m);
}

std::string TransferReplyView(const ::tolvik3::TransferResponse& r) { return replyView(r); }
std::string TransferReplyView(const ::tolvik3::TransferStringResponse& r) { return replyView(r); }

// Prints only the fields named below, which is how the request's token stays out of the log. A
// field added to the message later does not show up until a key for it is added here.
std::string StringRequestView(const ::tolvik3::TransferStringRequest& r) {
  message::JsonWriter w;
  w.BeginObject();
  w.Key("sessionid");
  w.String(r.sessionid());
  w.Key("ip");
  w.String(r.ip());
  w.Key("metricvalues");
  w.BeginArray();
  // With no samples the loop writes nothing and the view shows "metricvalues":[].
  for (const auto& v : r.metricvalues()) {
    w.BeginObject();
    w.Key("metric");
    w.String(v.metric());
    w.Key("endpoint");
    w.String(v.endpoint());
    w.Key("tags");
    w.String(v.tags());
    w.Key("value");
    w.String(v.value());
    w.Key("timestamp");
    w.Int(v.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string AliveReplyView(const ::tolvik3::HeartbeatAliveResponse& r) {
  message::JsonWriter w;
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("Count");
  w.Int(r.count());
  w.Key("TimeStamp");
  w.Int(r.timestamp());
  w.EndObject();
  return w.Take();
}

std::string KlogReplyView(const ::tolvik3::KernelLogConfResponse& r) {
  message::JsonWriter w;
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  // The repeated field klogconfs appears under the key "Items", in the order of the reply. No
  // limit applies here; MineKernelLogKeywords shortens the finished text.
  for (const auto& k : r.klogconfs()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(k.id());
    w.Key("Name");
    w.String(k.name());
    w.Key("Content");
    w.String(k.content());
    w.Key("ShortName");
    w.String(k.shortname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

}  // namespace agent::grpc
