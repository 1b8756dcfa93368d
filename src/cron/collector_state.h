// What the collectors of the group table work over: the readings the rate-based collectors keep
// between passes (refreshed by the history task), the gauges they set and the root their
// readers read under. The scheduler owns it: start-up keeps one for the process, a test builds
// its own, so nothing carries over from one to the next.
#pragma once

#include "base/root.h"
#include "funcs/cpu.h"
#include "metrics/gauges.h"

namespace agent::cron {

struct CollectorState {
  explicit CollectorState(metrics::GaugeSet& g, base::Root r = base::Root())
      : gauges(g), root(std::move(r)) {}
  CollectorState(const CollectorState&) = delete;
  CollectorState& operator=(const CollectorState&) = delete;

  metrics::GaugeSet& gauges;
  const base::Root root;
  funcs::CpuHistory cpu;  // /proc/stat, refreshed every second
};

}  // namespace agent::cron
