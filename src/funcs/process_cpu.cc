// Per-pid CPU table and its refreshers.
#include "funcs/process_cpu.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "sys/command_text.h"
#include "sys/text.h"
#include "sys/user_name.h"

namespace agent::funcs {

// Samples CPU use per pid and keeps the latest figure in a locked table for other tasks to read.
// UpdateProcessStat covers the agent itself and its updater; UpdateCommonProcessStat covers the
// watched processes that SelectProcesses finds. Both measure through GetPIDCPUPercent, which
// blocks for about a second per pid, so a pass takes about as many seconds as it has pids. The
// table lock is not held during that wait.
void ProcessCpuTable::addProcessStat(int32_t pid, double percent) {
  std::unique_lock lock(mu_);
  cpu_[pid] = percent;
}

base::Result<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  {
    // The inner block releases the lock before the error is logged.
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
  // A false return means stop was requested during the wait, so no second reading is made.
  if (!clock.SleepFor(std::chrono::seconds(1), stop)) return 0;
  auto after = reader.Stat(pid);
  if (!after.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n",
                after.error().c_str());
    return 0;
  }
  // Divides by the time that really passed, since the sleep may overrun: 0.5 CPU seconds over 1.25
  // s is 40 percent.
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
  // The pid arrives as text. The upper bound is checked before the cast to 32 bits, which could
  // otherwise turn a large number into some other pid.
  if (!sys::ParseI64(sys::TrimSpace(updater.value()), pid) || pid <= 0 || pid > INT32_MAX) return;
  table.addProcessStat(static_cast<int32_t>(pid),
                       GetPIDCPUPercent(reader, clock, static_cast<int32_t>(pid), stop));
}

base::Result<std::vector<std::vector<int32_t>>> SelectProcesses(
    const sys::ProcReader& reader, const std::vector<std::string>& names) {
  auto pids = reader.Pids();
  if (!pids.ok()) return pids.status();
  // One list per name, empty ones included, so that index i of the result matches index i of
  // names.
  std::vector<std::vector<int32_t>> out(names.size());
  sys::UserNames users;
  for (int32_t pid : pids.value()) {
    auto text = sys::ReadCommandText(reader, pid);
    if (!text.ok()) continue;         // ended meanwhile
    std::optional<std::string> user;  // read only when a name is not in the command
    for (size_t i = 0; i < names.size(); ++i) {
      // An empty name is found at position 0 of any text, so it selects each process whose command
      // can be read.
      bool match = text->find(names[i]) != std::string::npos;
      if (!match) {
        if (!user) {
          auto uid = reader.EffectiveUid(pid);
          // A failed lookup is stored as an empty string, which counts as read: it is not retried
          // for the next name, and it matches none.
          user = uid.ok() ? users.Get(uid.value()) : std::string();
        }
        match = !user->empty() && user->find(names[i]) != std::string::npos;
      }
      if (match) out[i].push_back(pid);
    }
  }
  return out;
}

void UpdateCommonProcessStat(ProcessCpuTable& table, const sys::ProcReader& reader,
                             base::Clock& clock, const std::vector<MonitorProcess>& watched,
                             std::stop_token stop) {
  // Nothing watched: no pid to look up, so the process table is not read either.
  if (watched.empty()) return;
  std::vector<std::string> names;
  names.reserve(watched.size());
  for (const MonitorProcess& entry : watched) names.push_back(entry.ProcessName);
  auto selected = SelectProcesses(reader, names);
  if (!selected.ok()) {
    log::ERRORF("[funcs][UpdateCommonProcessStat] list processes failed, error:%s",
                selected.error().c_str());
    return;
  }
  for (const std::vector<int32_t>& pids : selected.value()) {
    // A pid selected by two entries is in both lists and is sampled twice, costing a second each
    // time.
    for (int32_t pid : pids) {
      table.addProcessStat(pid, GetPIDCPUPercent(reader, clock, pid, stop));
      if (stop.stop_requested()) break;
    }
  }
}

}  // namespace agent::funcs
