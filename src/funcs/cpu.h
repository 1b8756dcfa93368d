// The CPU collector: per-CPU percentages over the last two /proc/stat snapshots, refreshed once a
// second, with the soft-interrupt threshold counts.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/root.h"
#include "base/status.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"
#include "sys/proc_stat.h"

namespace agent::funcs {

// The ten figures of one CPU line over the interval between two snapshots, in percent.
struct CpuFigures {
  double Usage = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, User = 0, Nice = 0, System = 0,
         Steal = 0, Guest = 0;
};

// The last two snapshots (newest first) and what is computed from them. Thread-safe: one
// refresher pushes, any number of readers compute.
class CpuHistory {
 public:
  // Pushes a new snapshot. A CPU whose Total did not move keeps its previous pair of readings,
  // so it reports the figures of its last interval in which it ticked.
  void Push(sys::ProcStat snap);
  // True when two snapshots exist.
  bool Prepared() const;
  // Copies of both snapshots, newest first; absent ones empty.
  std::array<std::optional<sys::ProcStat>, 2> Snapshots() const;
  // Figures of one CPU; nothing when it is not present in both snapshots.
  std::optional<CpuFigures> Figures(const std::string& cpu) const;
  // One CPU line of the newest snapshot: its name, newest Total and figures (nothing when the
  // line is missing from the older snapshot).
  struct Line {
    std::string name;
    uint64_t total = 0;
    std::optional<CpuFigures> figures;
  };
  // Every line of the newest snapshot, under one hold of the lock; empty until two snapshots
  // exist.
  std::vector<Line> Lines() const;

 private:
  mutable std::shared_mutex psLock_;  // guards hist_ and the snapshots it points to
  std::array<std::shared_ptr<sys::ProcStat>, 2> hist_;  // procStatHistory: newest first
};

// Reads and parses root's /proc/stat.
base::Result<sys::ProcStat> CurrentProcStat(const base::Root& root = base::Root());
// Takes a snapshot of root's /proc/stat and pushes it into history; on error the history stays.
base::Status UpdateCpuStat(CpuHistory& history, const base::Root& root = base::Root());
// The collector of the interval.cpu group: ten samples per CPU line of history, then the four
// soft-interrupt threshold counts; empty until two snapshots exist. Sets the CPU families of
// gauges to the unrounded figures.
Items CpuMetrics(const CpuHistory& history, metrics::GaugeSet& gauges);

}  // namespace agent::funcs
