// The memory collector: used and free memory and swap, with the four memory gauges, which join
// the exposition on the first run.
#pragma once

#include "base/root.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"

namespace agent::funcs {

// Eight samples in kB and percent (free counts MemAvailable, or MemFree + Buffers + Cached on
// kernels without it), and the memory gauges set (registered first on their first run). A
// meminfo that cannot be read, or that lacks a usable MemTotal (a truncated or garbled file):
// one ERROR line and an empty list.
Items MemMetrics(const base::Root& root, metrics::GaugeSet& gauges);

}  // namespace agent::funcs
