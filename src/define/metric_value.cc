// Building a sample: one-decimal rounding and tag joining.
#include "define/metric_value.h"

#include <charconv>
#include <cmath>

namespace agent::define {

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // The "%.1f" text is the rounding rule; to_chars gives the same exactly rounded digits.
  char buf[400];  // the largest double has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, r.ptr, out);
  return out;
}

MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value) {
  MetricValue m;
  m.Metric = metric;
  m.MetricType = metric_type;
  m.Value = RoundOneDecimal(value);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) m.Tags += ',';
    m.Tags += tags[i];
  }
  return m;
}

}  // namespace agent::define
