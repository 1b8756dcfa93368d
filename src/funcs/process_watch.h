// The process watcher: for each watched entry the matching processes' liveness, open files,
// elapsed time, CPU, memory and RSS, tagged through the entry's history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "funcs/collector.h"
#include "funcs/proc_history.h"
#include "funcs/process_cpu.h"
#include "funcs/watch_lists.h"
#include "metrics/gauges.h"
#include "sys/process.h"

namespace agent::funcs {

// One process of a pass with its argument vector (read once per pass), or why it could not be
// read.
struct ListedProcess {
  int32_t pid = 0;
  std::vector<std::string> cmdline;
  std::string error;  // empty when cmdline was read
};

// Every process of the reader's root with its argument vector.
base::Result<std::vector<ListedProcess>> ListProcesses(const sys::ProcReader& reader);

// The processes that match entry, in list order: type 1 compares the base name of the first
// argument, type 2 looks for the name inside the other arguments joined by blanks; a single
// argument holding blanks is split at them first; kernel threads (no arguments) and other types
// match nothing. A process that went meanwhile is skipped (logged); any other read error fails
// the entry.
base::Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& entry,
                                                     const std::vector<ListedProcess>& procs);

// The collector over a history map, a CPU table and gauges that outlive it.
class ProcessWatcher {
 public:
  ProcessWatcher(const sys::ProcReader& reader, ProcessDataMap& histories,
                 const ProcessCpuTable& cpu, metrics::GaugeSet& gauges)
      : reader_(reader), histories_(histories), cpu_(cpu), gauges_(gauges) {}

  // ProcessMetricsSafe: per watched entry one "sys.host.process.alive" sample for the entry,
  // then per matching process open files, elapsed time, CPU, memory percent, RSS and alive; the
  // alive gauge per process. With nothing watched it reads nothing and gives an empty list.
  // Not thread-safe: one task runs it.
  Items ProcessMetricsSafe(const std::vector<MonitorProcess>& watched);

 private:
  void perProcess(const ProcHistoryWithName& h, int32_t pid, int64_t now, double memTotalBytes,
                  std::vector<define::MetricValue>& out);

  const sys::ProcReader& reader_;
  ProcessDataMap& histories_;
  const ProcessCpuTable& cpu_;
  metrics::GaugeSet& gauges_;
};

}  // namespace agent::funcs
