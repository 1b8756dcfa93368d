// The kernel-log watcher.
#include "sys/klog_watch.h"

#include <cinttypes>
#include <cstdio>

#include "file/tailer.h"
#include "log/log.h"

namespace agent::sys {
namespace {

constexpr std::chrono::seconds kRulesPoll{3};

}  // namespace

void KernelLogAlarm::appendData(std::string_view name) {
  std::lock_guard lock(mu_);
  for (auto& [n, count] : items_) {
    if (n == name) {
      ++count;
      return;
    }
  }
  items_.emplace_back(std::string(name), 1);
}

KernelLogAlarm::Counts KernelLogAlarm::Take() {
  Counts out;
  std::lock_guard lock(mu_);
  out.swap(items_);
  return out;
}

const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message) {
  if (rules.items().empty()) {
    log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  return rules.FirstMatch(message);
}

KlogLineHandler::KlogLineHandler(KernelLogState& state, base::Clock& clock, int64_t last)
    : state_(state), clock_(clock), last_(last) {}

void KlogLineHandler::Handle(std::string_view line) {
  // analysisKlogString in two steps, so that only the kernel's lines ask for the date.
  const auto fields = splitKlogString(line);
  if (!fields) return;
  const auto syslogTime = parseSyslogTime(fields->month, fields->day, fields->clock);
  if (!syslogTime) return;
  // The reading date is taken again whenever the lines move on to another minute: lines of one
  // minute come within about a minute of each other, so the date is never older than that.
  if (!memo_.Holds(*syslogTime)) date_ = ReadingDateOf(clock_.Now());
  const auto time = unixTime(*syslogTime, date_, &memo_);
  if (!time) return;
  if (*time < last_) {
    log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%" PRId64 " < %" PRId64 "\n", *time,
                last_);
    return;
  }
  // The list current now, fetched again only when another one has been stored.
  if (const uint64_t g = state_.rules->Generation(); !rules_ || g != rulesGeneration_) {
    rulesGeneration_ = g;
    rules_ = state_.rules->GetItems();
  }
  if (const KlogConf* rule = errorKeywordMatch(*rules_, fields->message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%.*s\n",
                static_cast<int>(line.size()), line.data());
    state_.alarm.appendData(rule->Name);
  }
  last_ = *time;
  state_.record.Set(last_);
}

void CollectKernelLog(const std::string& logDir, KernelLogState& state, base::Clock& clock,
                      std::stop_token stop) {
  while (!state.rules->Inited()) {
    if (!clock.SleepFor(kRulesPoll, stop)) return;
  }
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  KlogLineHandler handler(state, clock, state.record.Load(KernelRecordPath(logDir)));
  file::Tailer tailer(state.path, clock);
  if (auto started = tailer.Start(); !started.ok()) {
    std::printf("%s\n", started.message().c_str());
    std::fflush(stdout);
    return;
  }
  std::string_view line;
  while (tailer.Next(line, stop)) handler.Handle(line);
  state.record.Flush();
}

}  // namespace agent::sys
