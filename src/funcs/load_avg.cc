// Load collector.
#include "funcs/load_avg.h"

#include "define/catalogue.h"
#include "funcs/figure_row.h"
#include "log/log.h"
#include "sys/loadavg.h"

namespace agent::funcs {
namespace {

// Reads the load averages once and walks a table that ties each figure to its catalogue entry and
// gauge, so gauge and sample come from the same value. The row order is the order of the samples.
// When the read fails, the gauges are left at their earlier values.
const FigureRow<sys::Loadavg, metrics::Gauge> kLoadRows[] = {
    {define::LoadAvg1Min, &metrics::GaugeSet::loadavg_1min, &sys::Loadavg::Avg1min},
    {define::LoadAvg5Min, &metrics::GaugeSet::loadavg_5min, &sys::Loadavg::Avg5min},
    {define::LoadAvg15Min, &metrics::GaugeSet::loadavg_15min, &sys::Loadavg::Avg15min},
};

}  // namespace

Items LoadAvgMetrics(const base::Root& root, metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  auto load = sys::LoadAvg(root);
  if (!load.ok()) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.error());
    return out;
  }
  for (const auto& row : kLoadRows) {
    const double v = load.value().*row.value;
    (gauges.*row.gauge).Set(v);
    out.push_back(define::NewMetricValue(row.entry.Name, "gauge", {}, v));
  }
  return out;
}

}  // namespace agent::funcs
