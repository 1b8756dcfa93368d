// The two readings of an "/api/update" body and how their type mismatches are told apart.
#include "http/update_body.h"

#include <memory>

#include "message/json_read.h"

namespace agent::http {
namespace {

namespace jr = message::jsonread;
namespace dom = simdjson::dom;

// How a numeric reading went: fine, or the kind of the first mismatch met.
enum class Numeric { kOk, kValueIsString, kOtherMismatch };

// Goes through the fields in body order and stops at the first mismatch, so that order decides the
// outcome: a string Value ahead of a bad Timestamp gives kValueIsString, behind it kOtherMismatch.
// Names match without regard to case and unknown fields are skipped. On a mismatch out may be
// partly filled.
Numeric readNumeric(dom::element sample, define::MetricValue& out) {
  if (sample.is_null()) return Numeric::kOk;
  dom::object obj;
  // simdjson returns an error code here, so a true condition means the sample is not an object.
  if (sample.get_object().get(obj)) return Numeric::kOtherMismatch;
  for (auto field : obj) {
    const std::string_view k = field.key;
    const dom::element v = field.value;
    bool ok = true;
    if (jr::EqualFold(k, "Metric")) {
      ok = jr::ReadString(v, out.Metric);
    } else if (jr::EqualFold(k, "Endpoint")) {
      ok = jr::ReadString(v, out.Endpoint);
    } else if (jr::EqualFold(k, "Tags")) {
      ok = jr::ReadString(v, out.Tags);
    } else if (jr::EqualFold(k, "MetricType")) {
      ok = jr::ReadString(v, out.MetricType);
    } else if (jr::EqualFold(k, "Value")) {
      // Tested before ReadDouble because a string Value is the one mismatch that leads to the text
      // reading; reported as a plain failure it would refuse the body.
      if (v.is_string()) return Numeric::kValueIsString;
      ok = jr::ReadDouble(v, out.Value);
    } else if (jr::EqualFold(k, "Timestamp")) {
      ok = jr::ReadInt64(v, out.Timestamp);
    } else if (jr::EqualFold(k, "Frequency")) {
      ok = jr::ReadInt64(v, out.Frequency);
    }
    if (!ok) return Numeric::kOtherMismatch;
  }
  return Numeric::kOk;
}

// Reads five fields only; MetricType and Frequency are passed over like unknown names.
bool readText(dom::element sample, ::tolvik3::TransferStringRequest::MetricValue& out) {
  if (sample.is_null()) return true;
  dom::object obj;
  if (sample.get_object().get(obj)) return false;
  for (auto field : obj) {
    const std::string_view k = field.key;
    const dom::element v = field.value;
    std::string s;
    int64_t i = 0;
    if (jr::EqualFold(k, "Metric") || jr::EqualFold(k, "Endpoint") || jr::EqualFold(k, "Tags") ||
        jr::EqualFold(k, "Value")) {
      if (!jr::ReadString(v, s)) return false;
      // A null leaves the message field unset instead of storing the empty s.
      if (v.is_null()) continue;
      if (jr::EqualFold(k, "Metric")) {
        out.set_metric(s);
      } else if (jr::EqualFold(k, "Endpoint")) {
        out.set_endpoint(s);
      } else if (jr::EqualFold(k, "Tags")) {
        out.set_tags(s);
      } else {
        out.set_value(s);
      }
    } else if (jr::EqualFold(k, "Timestamp")) {
      if (!jr::ReadInt64(v, i)) return false;
      if (!v.is_null()) out.set_timestamp(i);
    }
  }
  return true;
}

}  // namespace

// Tries the numeric reading on the whole array first and falls back to text only for a string
// Value. The text pass starts again at the first sample, so a result never mixes the two kinds,
// and a fault leaves both lists empty.
UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody out;
  // Declared at this level because simdjson elements point into their parser's memory, which must
  // last until the final loop.
  std::unique_ptr<dom::parser> big;
  dom::element root;
  if (jr::Parse(body, root, big)) {
    out.fault = UpdateBody::kNotFloatOrString;
    return out;
  }
  // A JSON null counts as an empty batch, not as a fault.
  if (root.is_null()) return out;
  dom::array arr;
  if (root.get_array().get(arr)) {
    out.fault = UpdateBody::kNotFloatOrString;
    return out;
  }
  out.numeric.reserve(arr.size());
  Numeric how = Numeric::kOk;
  for (auto sample : arr) {
    out.numeric.emplace_back();
    how = readNumeric(sample, out.numeric.back());
    if (how != Numeric::kOk) break;
  }
  if (how == Numeric::kOk) return out;
  // Drops the samples read before the mismatch, along with the partly filled last one.
  out.numeric.clear();
  if (how == Numeric::kOtherMismatch) {
    out.fault = UpdateBody::kNotFloatOrString;
    return out;
  }
  out.text = true;
  for (auto sample : arr) {
    if (!readText(sample, out.strings.emplace_back())) {
      out.strings.clear();
      out.text = false;
      out.fault = UpdateBody::kNotUnique;
      return out;
    }
  }
  return out;
}

}  // namespace agent::http
