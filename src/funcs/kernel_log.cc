// KernelLog collector.
#include "funcs/kernel_log.h"

namespace agent::funcs {

Items KernelLog(klog::KernelLogAlarm& alarm, const klog::KlogConfCache& rules) {
  const auto list = rules.GetItems();
  // Taken once for all rules: the call empties the record, so a call per rule would starve the
  // later ones.
  const auto counts = alarm.Take();
  std::vector<define::MetricValue> out;
  for (const auto& rule : list->items()) {
    const std::vector<std::string> tags = {"type=" + rule.ShortName};
    int64_t matched = 0;
    // Counts are only read here, so two rules sharing a Name each report the full number.
    for (const auto& [name, n] : counts) {
      if (name == rule.Name) matched += n;
    }
    if (matched == 0) {
      out.push_back(define::NewMetricValue(kKernelLogMetric, "gauge", tags, 0));
      continue;
    }
    // A count of 3 gives three equal samples, not one of value 3.
    for (int64_t i = 0; i < matched; ++i) {
      out.push_back(define::NewMetricValue(kKernelLogMetric, "gauge", tags, 1));
    }
  }
  return out;
}

}  // namespace agent::funcs
