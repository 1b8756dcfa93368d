// CPU percentages per pid, each sampled over one second by the refreshers and read by the
// process watcher and the self-metrics: GProcessCPUMap and the functions that fill it.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "funcs/watch_lists.h"
#include "sys/process.h"

namespace agent::funcs {

// GProcessCPUMap: pid to the CPU percentage last sampled for it. Entries are overwritten, never
// removed (the table is bounded by the pid space). Thread-safe.
class ProcessCpuTable {
 public:
  void addProcessStat(int32_t pid, double percent);
  // The pid's percentage; an error (logged) when it has none yet.
  base::Result<double> getProcessStat(int32_t pid) const;

 private:
  mutable std::shared_mutex mu_;  // GProcessCPUMapLocker: guards cpu_
  std::unordered_map<int32_t, double> cpu_;
};

// The CPU time the pid used over one second of the clock, as a percentage of that second (one
// busy CPU is 100); 0 (logged) when the pid cannot be read. Blocks for the second; 0 when stop
// is requested meanwhile.
double GetPIDCPUPercent(const sys::ProcReader& reader, base::Clock& clock, int32_t pid,
                        std::stop_token stop = {});

// How the refresher finds the companion updater's pid.
using UpdaterPid = std::function<base::Result<std::string>()>;

// The agent's own pid, then the updater's (when findUpdater finds exactly one).
void UpdateProcessStat(ProcessCpuTable& table, const sys::ProcReader& reader, base::Clock& clock,
                       int32_t ownPid, const UpdaterPid& findUpdater, std::stop_token stop = {});

// The pids each name selects, in the order of names, each list ascending: the processes whose
// command text (sys::CommandText, as "ps aux" shows the command) or effective user's name holds
// the name anywhere; an empty name selects every process. Processes that end meanwhile are left
// out; an error only when /proc cannot be listed.
base::Result<std::vector<std::vector<int32_t>>> SelectProcesses(
    const sys::ProcReader& reader, const std::vector<std::string>& names);

// Every pid that SelectProcesses gives for a watched name, one second each, entry after entry.
// With nothing watched the process table is not read. A table that cannot be listed: one ERROR
// line "[funcs][UpdateCommonProcessStat] list processes failed, error:<error>" and nothing done.
void UpdateCommonProcessStat(ProcessCpuTable& table, const sys::ProcReader& reader,
                             base::Clock& clock, const std::vector<MonitorProcess>& watched,
                             std::stop_token stop = {});

}  // namespace agent::funcs
