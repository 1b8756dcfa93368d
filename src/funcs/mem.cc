// Memory collector.
#include "funcs/mem.h"

#include "define/metric_value.h"
#include "log/log.h"
#include "sys/meminfo.h"

namespace agent::funcs {
namespace {

// part x 100 / whole, rounded to one decimal; 0 when whole is 0.
double percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return define::RoundOneDecimal(static_cast<double>(part) * 100 / static_cast<double>(whole));
}

}  // namespace

Items MemMetrics(const base::Root& root, metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  auto mem = sys::MemInfo(root);
  // A failed read is replaced by an empty record so that the next lines have something to work on;
  // the error check rejects it before any figure is used.
  const sys::Mem m = mem.ok() ? mem.value() : sys::Mem{};
  // Kernels before 3.14 do not report MemAvailable, so a value of 0 falls back to free memory plus
  // buffers and page cache.
  const uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // Starts with the read error, if there was one; the later checks apply only while it is empty,
  // so the first cause is the one logged.
  std::string error = mem.error();
  // Without a total, or with more free than total, the used figure would wrap round.
  if (error.empty() && m.MemTotal == 0) error = "no MemTotal in /proc/meminfo";
  if (error.empty() && free > m.MemTotal) error = "free memory exceeds MemTotal in /proc/meminfo";
  if (!error.empty()) {
    log::ERROR("[funcs][MemMetrics] get memory info failed:", error);
    return out;
  }
  const uint64_t used = m.MemTotal - free;
  // The two are rounded separately from the exact amounts: 1 part free of 3 gives 33.3 and 66.7.
  const double freePercent = percent(free, m.MemTotal), usedPercent = percent(used, m.MemTotal);

  // A failed registration is only logged; the values are still set and the samples still returned.
  if (auto registered = gauges.RegisterMemory(); !registered.ok()) {
    log::ERROR("[funcs][MemMetrics] register memory gauges failed:", registered.message());
  }
  gauges.memory_used.Set(static_cast<double>(used));
  gauges.memory_free.Set(static_cast<double>(free));
  gauges.memory_used_percent.Set(usedPercent);
  gauges.memory_free_percent.Set(freePercent);

  // On a host without swap SwapTotal is 0, and percent then returns 0 for both swap shares.
  const std::pair<const char*, double> rows[] = {
      {"sys.host.memory.used", static_cast<double>(used)},
      {"sys.host.memory.free", static_cast<double>(free)},
      {"sys.host.memory.swap.used", static_cast<double>(m.SwapUsed)},
      {"sys.host.memory.swap.free", static_cast<double>(m.SwapFree)},
      {"sys.host.memory.free.percent", freePercent},
      {"sys.host.memory.used.percent", usedPercent},
      {"sys.host.memory.swap.free.percent", percent(m.SwapFree, m.SwapTotal)},
      {"sys.host.memory.swap.used.percent", percent(m.SwapUsed, m.SwapTotal)},
  };
  for (const auto& [metric, value] : rows) {
    out.push_back(define::NewMetricValue(metric, "gauge", {}, value));
  }
  return out;
}

}  // namespace agent::funcs
