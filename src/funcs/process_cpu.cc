// Per-pid CPU table and its refreshers.
#include "funcs/process_cpu.h"

#include <chrono>
#include <mutex>

#include "log/log.h"
#include "sys/text.h"

namespace agent::funcs {

void ProcessCpuTable::addProcessStat(int32_t pid, double percent) {
  std::unique_lock lock(mu_);
  cpu_[pid] = percent;
}

base::Result<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  {
    std::shared_lock lock(mu_);
    auto it = cpu_.find(pid);
    if (it != cpu_.end()) return it->second;
  }
  log::ERROR("[funcs][getProcessStat] Pid is not existed.");
  return base::Status::Error("[getProcessStat] GProcessCPUMap no this pid");
}

double GetPIDCPUPercent(const sys::ProcReader& reader, base::Clock& clock, int32_t pid,
                        std::stop_token stop) {
  auto before = reader.Stat(pid);
  if (!before.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n", before.error().c_str());
    return 0;
  }
  const auto start = clock.Steady();
  if (!clock.SleepFor(std::chrono::seconds(1), stop)) return 0;
  auto after = reader.Stat(pid);
  if (!after.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n",
                after.error().c_str());
    return 0;
  }
  const double seconds = std::chrono::duration<double>(clock.Steady() - start).count();
  if (seconds <= 0) return 0;
  return (sys::ProcReader::CpuSeconds(after.value()) -
          sys::ProcReader::CpuSeconds(before.value())) *
         100 / seconds;
}

void UpdateProcessStat(ProcessCpuTable& table, const sys::ProcReader& reader, base::Clock& clock,
                       int32_t ownPid, const UpdaterPid& findUpdater, std::stop_token stop) {
  table.addProcessStat(ownPid, GetPIDCPUPercent(reader, clock, ownPid, stop));
  auto updater = findUpdater();
  if (!updater.ok()) return;
  int64_t pid = 0;
  if (!sys::ParseI64(sys::TrimSpace(updater.value()), pid) || pid <= 0 || pid > INT32_MAX) return;
  table.addProcessStat(static_cast<int32_t>(pid),
                       GetPIDCPUPercent(reader, clock, static_cast<int32_t>(pid), stop));
}

void UpdateCommonProcessStat(ProcessCpuTable& table, const sys::ProcReader& reader,
                             base::Clock& clock, const std::vector<MonitorProcess>& watched,
                             const CommandOutput& run, std::stop_token stop) {
  // Nothing watched: no pid to look up, so no ps either.
  if (watched.empty()) return;
  auto ps = run("ps aux");
  if (!ps.ok()) return;
  for (const MonitorProcess& entry : watched) {
    bool done = false;
    sys::ForEachLine(ps.value(), [&](std::string_view line) {
      if (done || line.find(entry.ProcessName) == std::string_view::npos) return;
      const auto f = sys::Fields(line);
      if (f.size() < 4) return;
      int64_t pid = 0;
      if (!sys::ParseI64(f[1], pid) || pid <= 0 || pid > INT32_MAX) {
        log::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:",
                   "invalid syntax: " + std::string(f[1]));
        return;
      }
      table.addProcessStat(static_cast<int32_t>(pid),
                           GetPIDCPUPercent(reader, clock, static_cast<int32_t>(pid), stop));
      done = stop.stop_requested();
    });
  }
}

}  // namespace agent::funcs
