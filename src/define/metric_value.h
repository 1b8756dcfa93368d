// One sample as the collectors build it and the send queue carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::define {

struct MetricValue {
  std::string Metric;      // metric name, e.g. "sys.host.cpu.usage"
  std::string Endpoint;    // host address; empty until stamped
  std::string Tags;        // key=value items joined by ","
  double Value = 0;        // the measured value
  int64_t Timestamp = 0;   // Unix seconds; 0 until stamped
  std::string MetricType;  // "gauge" for built-in samples
  int64_t Frequency = 0;   // collection period in seconds; 0 until stamped

  bool operator==(const MetricValue&) const = default;
};

// Rounds v to one decimal the way its "%.1f" text does (0.25 gives 0.2, 0.35 gives 0.3: exact
// rounding of the stored double). NaN and infinities pass unchanged.
double RoundOneDecimal(double v);

// A sample as a collector builds it: Metric, MetricType, the rounded Value and Tags joined by ","
// in list order (no escaping). Endpoint, Timestamp and Frequency are stamped later.
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value);

}  // namespace agent::define
