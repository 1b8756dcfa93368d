// What the collectors of the group table work over: the readings the rate-based collectors keep
// between passes (refreshed by the history task), the gauges they set, the root their readers
// read under, the kernel release that decides the /proc/diskstats format and the statfs call.
// The scheduler owns it: start-up keeps one for the process, a test builds its own, so nothing
// carries over from one to the next.
#pragma once

#include <string>

#include "base/root.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "metrics/gauges.h"
#include "sys/device_usage.h"

namespace agent::cron {

struct CollectorState {
  explicit CollectorState(metrics::GaugeSet& g, base::Root r = base::Root(),
                          std::string release = "", sys::StatFsFn fs = sys::StatFs)
      : gauges(g), root(std::move(r)), kernelRelease(std::move(release)), statfs(std::move(fs)) {}
  CollectorState(const CollectorState&) = delete;
  CollectorState& operator=(const CollectorState&) = delete;

  metrics::GaugeSet& gauges;
  const base::Root root;
  const std::string kernelRelease;  // as recorded at start-up
  const sys::StatFsFn statfs;
  funcs::CpuHistory cpu;    // /proc/stat, refreshed every second
  funcs::DiskHistory disk;  // /proc/diskstats, refreshed every second
  funcs::NetHistory net;    // /proc/net/dev, refreshed every interval.net
};

}  // namespace agent::cron
