// Hand-written JSON form of MetricValue: the same keys, order and rules as the generic codec.
#include "message/metric_value_json.h"

#include <charconv>

#include "message/json_read.h"
#include "message/json_writer.h"

namespace agent::message {
namespace {

using base::Status;
using define::MetricValue;

// The key arrives already quoted and with its colon, so it is copied without escaping. first is
// shared by all fields of one object and changes only when a key is written, so omitted fields
// leave no stray comma.
void appendKey(std::string& out, bool& first, std::string_view quoted_key_colon) {
  if (!first) out += ',';
  first = false;
  out += quoted_key_colon;
}

// The zero test comes before appendKey; once the key is out, a value has to follow.
void appendString(std::string& out, bool& first, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  appendKey(out, first, key);
  message::AppendJsonString(out, v);
}

void appendInt(std::string& out, bool& first, std::string_view key, int64_t v) {
  if (v == 0) return;
  appendKey(out, first, key);
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The order must match kNames, because matchKey casts an index of that array to Key. kNone stays
// last, outside the range of the names.
enum class Key { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kNone };

constexpr std::string_view kNames[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                       "Timestamp", "MetricType", "Frequency"};

// A length that no name has returns kNone at once, without the slower loop. For example "VALUE"
// has length 5, misses the exact compare, and the loop matches it at index 3, which is kValue. A
// new name needs an entry in Key and kNames, a case for its length and a higher loop bound.
Key matchKey(std::string_view key) {
  // The exact names first (literal compares of known length), then without regard to case.
  switch (key.size()) {
    case 4:
      if (key == "Tags") return Key::kTags;
      break;
    case 5:
      if (key == "Value") return Key::kValue;
      break;
    case 6:
      if (key == "Metric") return Key::kMetric;
      break;
    case 8:
      if (key == "Endpoint") return Key::kEndpoint;
      break;
    case 9:
      if (key == "Timestamp") return Key::kTimestamp;
      if (key == "Frequency") return Key::kFrequency;
      break;
    case 10:
      if (key == "MetricType") return Key::kMetricType;
      break;
    default:
      return Key::kNone;
  }
  for (int i = 0; i < 7; ++i) {
    if (jsonread::EqualFold(key, kNames[i])) return static_cast<Key>(i);
  }
  return Key::kNone;
}

// The key is given as the document spelled it, which may differ in case from the field name.
Status typeError(std::string_view key) {
  return Status::Error("json: cannot read value into field tolvik3.TransferRequest.MetricValue." +
                       std::string(key));
}

}  // namespace

Status AppendMetricValueJson(std::string& out, const MetricValue& m) {
  const size_t mark = out.size();
  bool first = true;
  out += '{';
  appendString(out, first, "\"Metric\":", m.Metric);
  appendString(out, first, "\"Endpoint\":", m.Endpoint);
  appendString(out, first, "\"Tags\":", m.Tags);
  // NaN is unequal to zero, so it gets in here and is refused by AppendJsonDouble. By then the
  // brace and earlier fields are written, hence the cut back to mark, which keeps what the caller
  // had in out.
  if (m.Value != 0) {
    appendKey(out, first, "\"Value\":");
    if (!message::AppendJsonDouble(out, m.Value)) {
      out.resize(mark);
      return Status::Error("json: unsupported value " + std::to_string(m.Value) +
                           " in tolvik3.TransferRequest.MetricValue.Value");
    }
  }
  appendInt(out, first, "\"Timestamp\":", m.Timestamp);
  appendString(out, first, "\"MetricType\":", m.MetricType);
  appendInt(out, first, "\"Frequency\":", m.Frequency);
  out += '}';
  return Status::Ok();
}

base::Result<std::string> MetricValueToJson(const MetricValue& m) {
  std::string out;
  // Only a size hint to save reallocations; longer records still grow the string.
  out.reserve(160);
  if (Status s = AppendMetricValueJson(out, m); !s.ok()) return s;
  return out;
}

// The fields are reset before parsing, so a reused m keeps nothing from its last record when a key
// is missing or null. For a repeated key the last non-null value wins.
Status MetricValueFromJson(std::string_view json, MetricValue& m) {
  m.Metric.clear();
  m.Endpoint.clear();
  m.Tags.clear();
  m.Value = 0;
  m.Timestamp = 0;
  m.MetricType.clear();
  m.Frequency = 0;
  simdjson::dom::element root;
  // Has to live as long as root and obj, which point into its memory when the document is large.
  std::unique_ptr<simdjson::dom::parser> big;
  if (auto err = jsonread::Parse(json, root, big)) {
    return Status::Error(std::string("json: ") + simdjson::error_message(err));
  }
  if (root.is_null()) return Status::Ok();
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    return Status::Error("json: cannot read a non-object into tolvik3.TransferRequest.MetricValue");
  }
  for (simdjson::dom::key_value_pair kv : obj) {
    bool ok = true;
    switch (matchKey(kv.key)) {
      case Key::kMetric:
        ok = jsonread::ReadString(kv.value, m.Metric);
        break;
      case Key::kEndpoint:
        ok = jsonread::ReadString(kv.value, m.Endpoint);
        break;
      case Key::kTags:
        ok = jsonread::ReadString(kv.value, m.Tags);
        break;
      case Key::kValue:
        ok = jsonread::ReadDouble(kv.value, m.Value);
        break;
      case Key::kTimestamp:
        ok = jsonread::ReadInt64(kv.value, m.Timestamp);
        break;
      case Key::kMetricType:
        ok = jsonread::ReadString(kv.value, m.MetricType);
        break;
      case Key::kFrequency:
        ok = jsonread::ReadInt64(kv.value, m.Frequency);
        break;
      // ok stays true, so an unknown key is ignored whatever its value.
      case Key::kNone:
        break;
    }
    if (!ok) {
      // Fields read before the bad one are dropped, so a failed call never leaves a half-filled
      // record.
      m = MetricValue{};
      return typeError(kv.key);
    }
  }
  return Status::Ok();
}

base::Result<MetricValue> MetricValueFromJson(std::string_view json) {
  // The record is read directly into the value held by the result, so success needs no further
  // copy from a local record.
  base::Result<MetricValue> result{MetricValue{}};
  if (Status s = MetricValueFromJson(json, result.value()); !s.ok()) return s;
  return result;
}

// Zero and empty values are set too, so these fields of a reused out are overwritten and need no
// clearing first.
void MetricValueToProto(const MetricValue& m, tolvik3::TransferRequest_MetricValue* out) {
  out->set_metric(m.Metric);
  out->set_endpoint(m.Endpoint);
  out->set_tags(m.Tags);
  out->set_value(m.Value);
  out->set_timestamp(m.Timestamp);
  out->set_metrictype(m.MetricType);
  out->set_frequency(m.Frequency);
}

// Fields not set in p come back from the getters as their defaults, so m needs no presence checks.
MetricValue MetricValueFromProto(const tolvik3::TransferRequest_MetricValue& p) {
  MetricValue m;
  m.Metric = p.metric();
  m.Endpoint = p.endpoint();
  m.Tags = p.tags();
  m.Value = p.value();
  m.Timestamp = p.timestamp();
  m.MetricType = p.metrictype();
  m.Frequency = p.frequency();
  return m;
}

}  // namespace agent::message
