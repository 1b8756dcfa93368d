// One figure of a collector as a table row: the catalogue entry that names its samples, the
// local gauge family that shows it, and where the collector's figures record keeps it. A
// collector walks one table of these to set its gauges and build its samples.
#pragma once

#include "define/catalogue.h"
#include "metrics/gauges.h"

namespace agent::funcs {

template <typename Figures>
struct FigureRow {
  const define::Metric& entry;
  metrics::GaugeVec metrics::GaugeSet::*gauge;  // nullptr: the figure has no local gauge
  double Figures::*value;
};

}  // namespace agent::funcs
