// Fuzz target: the request bodies of the mini-host relay, decoded and checked as its handlers do
// before they forward upstream. The first byte picks the route ("/upload", "/heartbeat",
// "/process"); "/klog" reads its body without decoding it. The "/upload" answer object must be
// one valid JSON document.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grpc/transfer.h"
#include "http/sample_check.h"
#include "message/json_codec.h"
#include "message/text_form.h"

namespace {

void upload(std::string_view body) {
  ::tolvik3::TransferRequest request;
  if (!agent::message::FromJson(body, &request).ok()) return;
  agent::grpc::ResultMap answer{{"Total", static_cast<int64_t>(request.metricvalues_size())},
                                {"SessionId", request.sessionid()}};
  request.set_ip("127.0.0.1-minihost");
  for (const auto& mv : request.metricvalues()) {
    const int64_t code = agent::http::CheckSample(mv, agent::http::CheckSet::kMiniHost);
    if (code == 0) continue;
    (void)agent::message::ShortText(mv);  // the refusal's log line
    answer["Message"] = agent::http::RefusalMessage(code);
    answer["RetCode"] = code;
    break;
  }
  const std::string json = agent::grpc::ResultMapToJson(answer);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) || !root.is_object()) std::abort();
}

void heartbeat(std::string_view body) {
  ::tolvik3::HeartbeatAliveRequest request;
  if (!agent::message::FromJson(body, &request).ok()) return;
  (void)request.count();
}

void process(std::string_view body) {
  ::tolvik3::AgentHeartbeatRequest request;
  (void)agent::message::FromJson(body, &request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      upload(body);
      break;
    case 1:
      heartbeat(body);
      break;
    default:
      process(body);
      break;
  }
  return 0;
}
