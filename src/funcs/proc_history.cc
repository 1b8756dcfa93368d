// Watched-entry histories.
#include "funcs/proc_history.h"

#include <chrono>

#include "log/log.h"

namespace agent::funcs {

// Decides which tag a watched entry's samples carry, limiting the number of different pids in
// tags. A pass loads the history with getProcRecordByName, records each matching pid with
// setProcRecord and saves it with Store. More than five new pids put the entry to sleep at the
// next load.
std::string ProcessTypeText(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

void ProcHistoryWithName::setProcRecord(int& counter, int32_t pid, int64_t nowUnix) {
  const std::string type = ProcessTypeText(Type);
  if (status) Tag = "process=" + Name + ",pid=" + std::to_string(pid) + ",type=" + type;
  // The first run's pids are the baseline and do not count as new.
  if (!newCreate) {
    const bool known = ThreadsMap->Get(pid).has_value();
    if (status && !known) ++newThreadNum;
    if (!status && known) ++counter;
  }
  ThreadsMap->Set(pid, 0);
  // Comes last to override the pid tag set above, so an entry that has just recovered still
  // reports pid -1 until 180 seconds have passed.
  if (nowUnix - sleepTime < kSleepTagSeconds) Tag = "process=" + Name + ",pid=-1,type=" + type;
}

ProcessDataMap::ProcessDataMap(base::Clock& clock)
    : clock_(clock), map_(clock, std::chrono::hours(8), std::chrono::hours(24)) {}

ProcHistoryWithName ProcessDataMap::getProcRecordByName(const MonitorProcess& entry) {
  if (auto found = map_.Get(entry.ProcessName)) {
    ProcHistoryWithName h = std::move(*found);
    h.newCreate = false;
    // Six new pids trigger this, five do not. The count stays up while asleep, so each load renews
    // sleepTime until the watcher resets the count.
    if (h.newThreadNum > kNewPidThreshold) {
      h.Tag = "pid=-1,process=" + h.Name + ",type=" + ProcessTypeText(h.Type);
      h.status = false;
      h.sleepTime = clock_.NowUnix();
      log::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
          "-1, name: %s\n",
          kNewPidThreshold, h.Name.c_str());
    }
    return h;
  }
  ProcHistoryWithName h;
  h.Name = entry.ProcessName;
  h.Type = entry.ProcessType;
  h.Tag = "process=" + entry.ProcessName + ",type=" + ProcessTypeText(entry.ProcessType);
  // Copies of the history share this cache through the pointer.
  h.ThreadsMap = std::make_shared<base::TtlCache<int32_t, int>>(clock_, std::chrono::hours(1),
                                                                std::chrono::hours(2));
  return h;
}

void ProcessDataMap::Store(const ProcHistoryWithName& h) { map_.Set(h.Name, h); }

}  // namespace agent::funcs
