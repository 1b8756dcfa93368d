// The history of each watched process entry: the pids it has shown, whether it is in the sleep
// state (too many new pids, so its samples fall back to pid -1) and the tag its next samples
// carry. Keeps the upstream's series bounded when a watched program keeps forking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ttl_cache.h"
#include "funcs/watch_lists.h"

namespace agent::funcs {

// "cmd" for 1, "arg" for 2, "" for any other type.
std::string ProcessTypeText(int32_t type);

struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // the tag the next samples of the entry carry
  std::shared_ptr<base::TtlCache<int32_t, int>> ThreadsMap;  // pids seen; 1 h, swept every 2 h
  int64_t sleepTime = 0;  // Unix seconds the sleep state was last entered; 0: never
  int newThreadNum = 0;   // pids seen for the first time since creation or the last recovery
  bool status = true;     // true: normal, false: sleep
  bool newCreate = true;  // only during the first run after creation

  // Records one matching pid of the current run; counter counts, in the sleep state, the pids
  // that were already known.
  void setProcRecord(int& counter, int32_t pid, int64_t nowUnix);
};

// ProcessDataMap: entry name to its history, kept 8 hours from the last store (swept every 24
// hours). Thread-safe; a history is changed only by the watcher's own task.
class ProcessDataMap {
 public:
  explicit ProcessDataMap(base::Clock& clock = base::SystemClock());

  // The stored history of entry (its newCreate cleared, and put to sleep when more than five new
  // pids came since it was created or recovered), or a new one.
  ProcHistoryWithName getProcRecordByName(const MonitorProcess& entry);
  void Store(const ProcHistoryWithName& h);
  std::optional<ProcHistoryWithName> Find(const std::string& name) { return map_.Get(name); }
  base::Clock& clock() { return clock_; }

 private:
  base::Clock& clock_;
  base::TtlCache<std::string, ProcHistoryWithName> map_;
};

// More than this many new pids put an entry to sleep.
inline constexpr int kNewPidThreshold = 5;
// How long after entering the sleep state the samples keep pid -1.
inline constexpr int64_t kSleepTagSeconds = 180;

}  // namespace agent::funcs
