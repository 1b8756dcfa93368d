// The load collector: the three load averages of /proc/loadavg as samples and plain gauges.
#pragma once

#include "base/root.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"

namespace agent::funcs {

// Three samples ("sys.host.loadavg1min", "...5min", "...15min"), and the three load gauges set.
// A file that cannot be read or parsed: one ERROR line and an empty list.
Items LoadAvgMetrics(const base::Root& root, metrics::GaugeSet& gauges);

}  // namespace agent::funcs
