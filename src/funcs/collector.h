// What a collector is: a callable run once per pass of its group, carrying whatever it reads
// from (a history, a root, the gauges it sets), returning a list of samples (possibly empty) or
// nothing when it failed.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "define/metric_value.h"

namespace agent::funcs {

using Items = std::optional<std::vector<define::MetricValue>>;
using CollectorFn = std::function<Items()>;

}  // namespace agent::funcs
