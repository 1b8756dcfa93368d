// Fuzz target: an "/api/upload" body as the route decodes and checks it before forwarding: the
// whole request, every sample through the full checks, the request's log form and the answer
// object, which must be one valid JSON document.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ::tolvik3::TransferRequest request;
  if (!agent::message::FromJson(body, &request).ok()) return 0;
  agent::grpc::ResultMap answer;
  answer["Total"] = static_cast<int64_t>(request.metricvalues_size());
  answer["SessionId"] = request.sessionid();
  int64_t code = 0;
  for (const auto& mv : request.metricvalues()) {
    code = agent::http::CheckSample(mv, agent::http::CheckSet::kFull);
    if (code != 0) break;
  }
  if (code != 0) {
    if (agent::http::RefusalMessage(code).empty()) std::abort();
    answer["Message"] = agent::http::RefusalMessage(code);
  } else {
    answer["Message"] = std::string("ok");
  }
  answer["RetCode"] = code;
  (void)agent::message::ShortTextWithoutToken(request);
  const std::string json = agent::grpc::ResultMapToJson(answer);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) || !root.is_object()) std::abort();
  return 0;
}
