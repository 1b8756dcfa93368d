// One sample as the collectors build it and the send queue carries it.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace agent::define
