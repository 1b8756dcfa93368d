// Spool line encoding and decoding over the sample's shared JSON form.
#include "cache/spool_line.h"

#include "message/metric_value_json.h"

namespace agent::cache {

void AppendSpoolLine(std::string& out, const define::MetricValue& v) {
  // A sample without a JSON form appends nothing and leaves an empty line.
  (void)message::AppendMetricValueJson(out, v);
  out.push_back('\n');
}

base::Result<define::MetricValue> DecodeSpoolLine(std::string_view line) {
  return message::MetricValueFromJson(line);
}

}  // namespace agent::cache
