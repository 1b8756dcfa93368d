// Decoding the body of "/api/update": a JSON array of samples whose values are either all
// numbers or all strings; keys match without regard to case, unknown keys are ignored.
#pragma once

#include <string_view>
#include <vector>

#include "define/metric_value.h"
#include "tolvik3.pb.h"

namespace agent::http {

struct UpdateBody {
  enum Fault {
    kNone,
    // The values are neither all numbers nor all strings.
    kNotUnique,
    // Not an array of sample objects, a field of the wrong type, malformed JSON, empty body.
    kNotFloatOrString,
  };
  Fault fault = kNone;
  bool text = false;                         // which of the two lists holds the samples
  std::vector<define::MetricValue> numeric;  // text == false
  std::vector<::tolvik3::TransferStringRequest::MetricValue> strings;  // text == true
};

// Reads body as numeric samples; when the first type mismatch is a "Value" given as a string,
// reads it again as text samples. A JSON null is an empty list; a null element a zero sample.
UpdateBody DecodeUpdateBody(std::string_view body);

}  // namespace agent::http
