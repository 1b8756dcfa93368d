// Port collector.
#include "funcs/ports.h"

#include <bitset>
#include <memory>

#include "define/metric_value.h"
#include "log/log.h"
#include "sys/socket_stat.h"

namespace agent::funcs {

// Reports for each requested port whether a socket holds it locally, by marking the local ports of
// one socket read in a bit table and testing each request against it.
Items PortMetrics(const std::vector<uint32_t>& ports, const sys::SockSource& src) {
  std::vector<define::MetricValue> out;
  if (ports.empty()) return out;
  auto table = sys::ReadSockTable(src, /*udp=*/true);
  if (!table.ok()) {
    log::ERROR("[sys][PortMetrics] read sockets failed, error:" + table.error());
    return out;
  }
  // One bit per possible port, 8 KiB in all, kept on the heap rather than the stack.
  auto used = std::make_unique<std::bitset<65536>>();
  for (const sys::SockEntry& s : table.value().sockets) used->set(s.localPort);
  for (uint32_t port : ports) {
    // The range test must come first, because test throws for a position past the end, such as
    // 70000.
    const bool alive = port < used->size() && used->test(port);
    out.push_back(define::NewMetricValue("sys.host.port.alive", "gauge",
                                         {"port=" + std::to_string(port)}, alive ? 1 : 0));
  }
  return out;
}

std::string PortCheckCmd(uint32_t port) {
  // The colon and the end anchor make the match exact: port 80 does not match ":8080".
  return sys::CheckedPipeline("ss -tlnua 2>/dev/null",
                              "awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l");
}

}  // namespace agent::funcs
