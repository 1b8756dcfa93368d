// TCP state collector.
#include "funcs/socket_stat.h"

#include "define/metric_value.h"
#include "log/log.h"
#include "sys/socket_stat.h"

namespace agent::funcs {

Items SocketStatSummaryMetrics(const sys::ShellRunner& run) {
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"sys.host.tcp.establish.count", "ESTAB"},
      {"sys.host.tcp.timewait.count", "TIME-WAIT"},
      {"sys.host.tcp.closewait.count", "CLOSE-WAIT"},
  };
  std::vector<define::MetricValue> out;
  auto states = sys::SocketStatSummary(run);
  if (!states.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", states.error());
    return out;
  }
  for (const auto& [metric, state] : kRows) {
    out.push_back(define::NewMetricValue(metric, "gauge", {}, states.value()[state]));
  }
  return out;
}

}  // namespace agent::funcs
