// One figure of a collector as a table row: the catalogue entry that names its samples, the
// local gauge family that shows it, and where the collector's figures record keeps it. A
// collector walks one table of these to set its gauges and build its samples.
#pragma once

#include "define/catalogue.h"
#include "metrics/gauges.h"

namespace agent::funcs {

template <typename Figures, typename Family = metrics::GaugeVec>
struct FigureRow {
  const define::Metric& entry;
  Family metrics::GaugeSet::*gauge;  // a labelled family or a plain gauge of the set
  double Figures::*value;
};

}  // namespace agent::funcs
