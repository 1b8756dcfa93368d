// Decoding plugin output.
#include "plugins/report.h"

#include <simdjson.h>

#include <string>

#include "message/json_codec.h"
#include "message/metric_value_json.h"

namespace agent::plugins {
namespace {

namespace dom = simdjson::dom;

// Decodes every element of the array in out with decodeOne(json text of the element, value).
template <typename T, typename F>
Decoded<T> decodeArray(std::string_view out, F decodeOne) {
  Decoded<T> d;
  // A parser of its own: decodeOne uses the thread's shared one, which would overwrite this
  // document.
  dom::parser parser;
  dom::element root;
  // simdjson reads past the end of its input, so this overload by default first copies the text
  // into a padded buffer; the caller's view needs no spare bytes.
  if (auto err = parser.parse(out.data(), out.size()).get(root)) {
    d.status = base::Status::Error(std::string("json: ") + simdjson::error_message(err));
    return d;
  }
  if (root.is_null()) return d;
  dom::array array;
  if (root.get_array().get(array)) {
    d.status = base::Status::Error("json: cannot read a non-array into a list of samples");
    return d;
  }
  d.count = array.size();
  d.values.reserve(d.count);
  for (dom::element e : array) {
    // The slot is added before decoding, so a null element keeps a default sample: [null, {...}]
    // gives count 2 and two values, which reportSamples then stamps and sends like the others.
    d.values.emplace_back();
    if (e.is_null()) continue;
    if (base::Status s = decodeOne(simdjson::minify(e), d.values.back()); !s.ok()) {
      // One bad element drops the whole batch: if the third of 3 fails, values is empty while
      // count stays 3, which reportSamples adds to the processed total before it looks at the
      // status.
      d.values.clear();
      d.status = s;
      return d;
    }
  }
  return d;
}

}  // namespace

Decoded<define::MetricValue> DecodeSamples(std::string_view out) {
  return decodeArray<define::MetricValue>(out, [](const std::string& json, define::MetricValue& v) {
    return message::MetricValueFromJson(json, v);
  });
}

Decoded<StringValue> DecodeStringSamples(std::string_view out) {
  return decodeArray<StringValue>(
      out, [](const std::string& json, StringValue& v) { return message::FromJson(json, &v); });
}

// reportSamples passes 1 after decoding type-0 output, and sendTimeoutPoint passes 0 after a
// time-out of any report type; runs of types 1 and 2 that end in time send no such sample.
define::MetricValue generatePluginTimeoutPoint(const ::tolvik3::MonitorItem& item,
                                               std::string_view ip, int64_t timestamp,
                                               double value) {
  define::MetricValue m;
  m.Metric = "sys.host.plugin.timeout";
  m.Endpoint = ip;
  m.Tags = "plugin=" + item.metricname();
  m.Value = value;
  m.Timestamp = timestamp;
  m.Frequency = item.frequency();
  return m;
}

}  // namespace agent::plugins
