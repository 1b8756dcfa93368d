// Port collector.
#include "funcs/ports.h"

#include <chrono>

#include "define/metric_value.h"
#include "sys/socket_stat.h"
#include "sys/text.h"

namespace agent::funcs {

std::string PortCheckCmd(uint32_t port) {
  return sys::CheckedPipeline("ss -tlnua 2>/dev/null",
                              "awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l");
}

Items PortMetrics(const std::vector<uint32_t>& ports, const sys::ShellRunner& run) {
  std::vector<define::MetricValue> out;
  for (uint32_t port : ports) {
    const std::string cmd = PortCheckCmd(port);
    auto counted = sys::CheckRun(run(cmd, std::chrono::seconds(5)), "PortMetrics", cmd);
    if (!counted.ok()) break;
    double count = 0;
    if (!sys::ParseDouble(sys::TrimSpace(counted.value()), count)) count = 0;
    out.push_back(define::NewMetricValue("sys.host.port.alive", "gauge",
                                         {"port=" + std::to_string(port)}, count != 0 ? 1 : 0));
  }
  return out;
}

}  // namespace agent::funcs
