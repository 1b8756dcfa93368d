// The kernel-log watcher: follows the system log, matches the kernel's lines against the
// keyword rules and records which rules matched, for the KernelLog collector to report.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "sys/klog_conf.h"
#include "sys/klog_parse.h"
#include "sys/klog_record.h"

namespace agent::sys {

// The file the agent follows.
inline constexpr char kKernelLogPath[] = "/var/log/messages";
// For end-to-end tests only: when set, the file followed instead.
inline constexpr char kKernelLogPathVariable[] = "AGENT_TEST_KERNEL_LOG";

// KernelLogCollector: the rules matched since the last collection. Only how often each rule
// Name matched is kept (what the collector reports), so a burst of matching lines costs no
// memory per line. Thread-safe.
class KernelLogAlarm {
 public:
  using Counts = std::vector<std::pair<std::string, int64_t>>;  // in order of first match
  void appendData(std::string_view name);
  // The counts so far; the record is emptied in the same step, so a match that arrives later
  // goes to the next collection.
  Counts Take();

 private:
  std::mutex mu_;  // guards items_
  Counts items_;
};

// What the watcher works over: the followed file, the rules, the matches and the position.
struct KernelLogState {
  explicit KernelLogState(std::string followed = kKernelLogPath) : path(std::move(followed)) {}
  std::string path;
  KlogConfCache* rules = &KlogConfPointer();
  KernelLogAlarm alarm;
  KernelRecord record;  // written by its flusher once a second and at exit
};

// The first rule of rules whose Name matches somewhere in message, or null. An empty list logs
// "[sys][errorKeywordMatch]klog conf pointer.items = nil!" at ERROR. The result lives as long
// as rules.
const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message);

// One line after another as the watcher handles them, from the position last: a kernel line
// older than last is ignored (DEBUG line); one of the same second or later is matched against
// the current rules, a match is logged (DEBUG) and appended to the alarm record, and last
// becomes its time (handed to the position record). Other lines are dropped. Lines are read in
// the local year of clock (see formatTime). Not thread-safe: one per watcher.
class KlogLineHandler {
 public:
  KlogLineHandler(KernelLogState& state, base::Clock& clock, int64_t last);
  void Handle(std::string_view line);
  int64_t last() const { return last_; }

 private:
  KernelLogState& state_;
  base::Clock& clock_;
  int64_t last_;
  ReadingDate date_;  // the local date lines are read in
  MinuteMemo memo_;
  uint64_t rulesGeneration_ = 0;
  std::shared_ptr<const KlogRules> rules_;  // the list current at rulesGeneration_
};

// CollectKernelLog: waits (3-second pauses on clock) until the rules are inited, logs "[sys]
// [CollectKernelLog] Klog Config init finished,start to collect!", loads the position from
// KernelRecordPath(logDir) into state.record (0 when unreadable) and handles every line of
// state.path from its start, following it until stop. When the file cannot be followed at all
// the reason is printed on standard output and the watcher ends. The position is written by
// whoever flushes state.record (and once more here when the watcher ends).
void CollectKernelLog(const std::string& logDir, KernelLogState& state, base::Clock& clock,
                      std::stop_token stop);

}  // namespace agent::sys
