// What a collector returns: a list of samples (possibly empty), or nothing when it failed.
#pragma once

#include <optional>
#include <vector>

#include "define/metric_value.h"

namespace agent::funcs {

using Items = std::optional<std::vector<define::MetricValue>>;
using CollectorFn = Items (*)();

}  // namespace agent::funcs
