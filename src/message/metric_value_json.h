// The hot record's JSON form without reflection (spool lines, batches of thousands), byte for
// byte the same as the descriptor-driven codec, plus conversions to and from the wire message.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "define/metric_value.h"
#include "tolvik3.pb.h"

namespace agent::message {

// Appends the JSON form of m. A NaN or infinite Value is an error and appends nothing.
[[nodiscard]] base::Status AppendMetricValueJson(std::string& out, const define::MetricValue& m);
[[nodiscard]] base::Result<std::string> MetricValueToJson(const define::MetricValue& m);

// Reads one JSON object (one spool line) with the same rules as FromJson. Thread-safe.
[[nodiscard]] base::Result<define::MetricValue> MetricValueFromJson(std::string_view json);
// The same into an existing record, reusing its strings' storage (batch readers that decode
// into a kept vector). On error out holds the zero record.
[[nodiscard]] base::Status MetricValueFromJson(std::string_view json, define::MetricValue& out);

void MetricValueToProto(const define::MetricValue& m, tolvik3::TransferRequest_MetricValue* out);
define::MetricValue MetricValueFromProto(const tolvik3::TransferRequest_MetricValue& p);

}  // namespace agent::message
