// Fuzz target: an "/api/update" body as the route decodes and checks it before forwarding. A
// decoded body is consistent (a fault leaves no samples, one list only), and each numeric sample
// encodes to JSON that decodes to the same sample.
#include "http/update_body.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/metric_value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const agent::http::UpdateBody decoded = agent::http::DecodeUpdateBody(body);
  if (decoded.fault != agent::http::UpdateBody::kNone) {
    if (!decoded.numeric.empty() || !decoded.strings.empty() || decoded.text) std::abort();
    return 0;
  }
  if (decoded.text ? !decoded.numeric.empty() : !decoded.strings.empty()) std::abort();
  for (const auto& s : decoded.strings) {
    if (s.metric().empty() || s.endpoint().empty()) break;  // the route's refusal
  }
  for (const auto& sample : decoded.numeric) {
    std::string once;
    if (!agent::message::AppendMetricValueJson(once, sample).ok()) std::abort();
    auto back = agent::message::MetricValueFromJson(once);
    if (!back.ok()) std::abort();
    std::string twice;
    if (!agent::message::AppendMetricValueJson(twice, *back).ok() || twice != once) std::abort();
  }
  return 0;
}
