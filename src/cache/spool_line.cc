// Spool line encoding and decoding over the sample's shared JSON form.
#include "cache/spool_line.h"

#include "message/metric_value_json.h"

namespace agent::cache {

bool AppendSpoolLine(std::string& out, const define::MetricValue& v) {
  // A sample without a JSON form appends nothing and leaves an empty line.
  const bool written = message::AppendMetricValueJson(out, v).ok();
  out.push_back('\n');
  return written;
}

base::Result<define::MetricValue> DecodeSpoolLine(std::string_view line) {
  return message::MetricValueFromJson(line);
}

}  // namespace agent::cache
