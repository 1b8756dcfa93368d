// The kernel-log watcher: follows the kernel's lines (the system log file, or the kernel's
// record device where the host keeps no such file), matches them against the keyword rules and
// records which rules matched, for the KernelLog collector to report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "base/root.h"
#include "klog/position.h"
#include "klog/rules.h"
#include "klog/source.h"

namespace agent::klog {

// The file the agent follows where it exists.
inline constexpr char kKernelLogPath[] = "/var/log/messages";
// For end-to-end tests only: when set, the file followed instead.
inline constexpr char kKernelLogPathVariable[] = "AGENT_TEST_KERNEL_LOG";
// For end-to-end tests only: when set, a file or FIFO of records read instead of /dev/kmsg.
inline constexpr char kKmsgPathVariable[] = "AGENT_TEST_KMSG";

enum class SourceKind {
  kSyslogFile,     // the system log, "kernel:" lines
  kKernelRecords,  // the kernel's record device, records of facility 0
};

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

// What the watcher works over: its source, the rules, the matches and the position.
struct KernelLogState {
  explicit KernelLogState(std::string followed = kKernelLogPath,
                          SourceKind source = SourceKind::kSyslogFile)
      : path(std::move(followed)), kind(source) {}
  std::string path;
  SourceKind kind;
  KlogConfCache* rules = &KlogConfPointer();
  KernelLogAlarm alarm;
  KernelRecord record;  // written by its flusher once a second and at exit
};

// The source the agent follows, chosen once at start: the system log (kKernelLogPath under
// root) when it exists, else the record device (/dev/kmsg under root). getenv stands for the
// environment: the test variables name a record file (kKmsgPathVariable) or a followed file
// (kKernelLogPathVariable) instead, the record file first.
struct ChosenSource {
  SourceKind kind;
  std::string path;
  bool fromTestVariable = false;
};
ChosenSource ChooseSource(const base::Root& root,
                          const std::function<const char*(const char*)>& getenv);

// The source of state's kind and path.
std::unique_ptr<Source> MakeSource(const KernelLogState& state, base::Clock& clock);

// The first rule of rules whose Name matches somewhere in message, or null. An empty list logs
// "[sys][errorKeywordMatch]klog conf pointer.items = nil!" at ERROR. The result lives as long
// as rules.
const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message);

// One kernel line after another as the watcher handles them, from the position last: a line
// older than last is ignored (DEBUG line); one of the same second or later is matched against
// the current rules, a match is logged (DEBUG) and appended to the alarm record, and last
// becomes its time (handed to the position record). Not thread-safe: one per watcher.
class KlogLineHandler {
 public:
  KlogLineHandler(KernelLogState& state, int64_t last);
  void Handle(const KernelLine& line);
  int64_t last() const { return last_; }

 private:
  KernelLogState& state_;
  int64_t last_;
  uint64_t rulesGeneration_ = 0;
  std::shared_ptr<const KlogRules> rules_;  // the list current at rulesGeneration_
};

// The lines one turn of the loop handles at most: a burst holds back no timer for long.
inline constexpr int kLinesPerTurn = 256;

// CollectKernelLog, the watcher, on loop without a thread of its own. It looks at the rules
// every 3 s on the loop's clock until they are inited, logs "[sys][CollectKernelLog] Klog Config
// init finished,start to collect!", loads the position from KernelRecordPath(logDir) into
// state.record (0 when unreadable) and handles every kernel line of state's source from its
// start, on the loop as the lines come (kLinesPerTurn a turn). When the source cannot be followed
// at all the reason is printed on standard output and the watcher ends. The position is written
// on pool one second after the first line handled since the last write (so at most once a second
// while lines come, and never while the log is quiet). Stop: nothing more is handled and the
// position is written.
class LoopWatcher {
 public:
  LoopWatcher(base::Loop& loop, base::Executor& pool, std::string logDir, KernelLogState& state);
  ~LoopWatcher();
  LoopWatcher(const LoopWatcher&) = delete;
  LoopWatcher& operator=(const LoopWatcher&) = delete;
  // Thread-safe.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent::klog
