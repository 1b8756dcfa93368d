// What a plugin's standard output means: a JSON array of numeric samples (report type 0) or of
// text samples (type 1), and the health sample of a plugin run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "define/metric_value.h"
#include "tolvik3.pb.h"

namespace agent::plugins {

using StringValue = ::tolvik3::TransferStringRequest_MetricValue;

// Decoded output: the samples, how many the array held (counted even when one of them then
// fails to decode, 0 when the output is not an array), and the decoding error.
template <typename T>
struct Decoded {
  std::vector<T> values;
  size_t count = 0;
  base::Status status;
};

// Output of a type-0 plugin: a JSON array of objects with the sample's keys, matched without
// regard to case; unknown keys are ignored; the literal null is an empty list. Anything else
// (nothing at all, another JSON type, a key of the wrong type such as a text "Value") is an
// error and leaves values empty.
Decoded<define::MetricValue> DecodeSamples(std::string_view out);

// The same for a type-1 plugin, whose "Value" is a text.
Decoded<StringValue> DecodeStringSamples(std::string_view out);

// The plugin's health sample: "sys.host.plugin.timeout" tagged "plugin=<metricName>", for ip,
// with value, timestamp and frequency, metric type empty.
define::MetricValue generatePluginTimeoutPoint(const ::tolvik3::MonitorItem& item,
                                               std::string_view ip, int64_t timestamp,
                                               double value);

}  // namespace agent::plugins
