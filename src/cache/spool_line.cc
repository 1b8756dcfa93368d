// Spool line encoding and decoding.
#include "cache/spool_line.h"

#include <simdjson.h>

#include "define/json_writer.h"

namespace agent::cache {

void AppendSpoolLine(std::string& out, const define::MetricValue& v) {
  define::JsonWriter w;
  w.BeginObject();
  if (!v.Metric.empty()) w.Key("Metric"), w.String(v.Metric);
  if (!v.Endpoint.empty()) w.Key("Endpoint"), w.String(v.Endpoint);
  if (!v.Tags.empty()) w.Key("Tags"), w.String(v.Tags);
  if (v.Value != 0) w.Key("Value"), w.Double(v.Value);
  if (v.Timestamp != 0) w.Key("Timestamp"), w.Int(v.Timestamp);
  if (!v.MetricType.empty()) w.Key("MetricType"), w.String(v.MetricType);
  if (v.Frequency != 0) w.Key("Frequency"), w.Int(v.Frequency);
  w.EndObject();
  if (w.status().ok()) out += w.str();
  out.push_back('\n');
}

define::Result<define::MetricValue> DecodeSpoolLine(std::string_view line) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(line);
  define::MetricValue v;
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc))
    return define::Result<define::MetricValue>::Error("not JSON");
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return define::Result<define::MetricValue>::Error("not an object");
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key))
      return define::Result<define::MetricValue>::Error("bad key");
    auto val = field.value();
    simdjson::error_code err = simdjson::SUCCESS;
    std::string_view s;
    if (key == "Metric") {
      err = val.get_string().get(s);
      v.Metric = s;
    } else if (key == "Endpoint") {
      err = val.get_string().get(s);
      v.Endpoint = s;
    } else if (key == "Tags") {
      err = val.get_string().get(s);
      v.Tags = s;
    } else if (key == "MetricType") {
      err = val.get_string().get(s);
      v.MetricType = s;
    } else if (key == "Value")
      err = val.get_double().get(v.Value);
    else if (key == "Timestamp")
      err = val.get_int64().get(v.Timestamp);
    else if (key == "Frequency")
      err = val.get_int64().get(v.Frequency);
    if (err) return define::Result<define::MetricValue>::Error(simdjson::error_message(err));
  }
  return v;
}

}  // namespace agent::cache
