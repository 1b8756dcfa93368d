// TCP state collector.
#include "funcs/socket_stat.h"

#include "define/metric_value.h"
#include "log/log.h"

namespace agent::funcs {

// Counts the host's TCP sockets per state by reading the table once and scanning it once for each
// row, so the counts describe the same moment; a state without sockets still gives a sample of 0.
Items SocketStatSummaryMetrics(const sys::SockSource& src) {
  static constexpr std::pair<const char*, uint8_t> kRows[] = {
      {"sys.host.tcp.establish.count", 1},
      {"sys.host.tcp.timewait.count", 6},
      {"sys.host.tcp.closewait.count", 8},
  };
  // Stays empty when the read fails, so no false zeros go out.
  std::vector<define::MetricValue> out;
  auto table = sys::ReadSockTable(src, /*udp=*/false);
  if (!table.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", table.error());
    return out;
  }
  for (const auto& [metric, state] : kRows) {
    double n = 0;
    for (const sys::SockEntry& s : table.value().sockets) n += s.state == state ? 1 : 0;
    out.push_back(define::NewMetricValue(metric, "gauge", {}, n));
  }
  return out;
}

}  // namespace agent::funcs
