// The kernel-log watcher.
#include "klog/watcher.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "klog/file_source.h"
#include "klog/kmsg_source.h"
#include "log/log.h"

namespace agent::klog {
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

ChosenSource ChooseSource(const base::Root& root,
                          const std::function<const char*(const char*)>& getenv) {
  if (const char* p = getenv(kKmsgPathVariable); p != nullptr && *p != '\0') {
    return {SourceKind::kKernelRecords, p, true};
  }
  if (const char* p = getenv(kKernelLogPathVariable); p != nullptr && *p != '\0') {
    return {SourceKind::kSyslogFile, p, true};
  }
  std::string messages = root.Path(kKernelLogPath);
  struct stat st {};
  if (::stat(messages.c_str(), &st) == 0) return {SourceKind::kSyslogFile, std::move(messages)};
  return {SourceKind::kKernelRecords, root.Path(kKmsgPath)};
}

std::unique_ptr<Source> MakeSource(const KernelLogState& state, base::Clock& clock) {
  if (state.kind == SourceKind::kKernelRecords) {
    return std::make_unique<KmsgSource>(state.path, clock);
  }
  return std::make_unique<FileSource>(state.path, clock);
}

const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message) {
  if (rules.items().empty()) {
    log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  return rules.FirstMatch(message);
}

KlogLineHandler::KlogLineHandler(KernelLogState& state, int64_t last)
    : state_(state), last_(last) {}

void KlogLineHandler::Handle(const KernelLine& line) {
  if (line.time < last_) {
    log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%" PRId64 " < %" PRId64 "\n", line.time,
                last_);
    return;
  }
  // The list current now, fetched again only when another one has been stored.
  if (const uint64_t g = state_.rules->Generation(); !rules_ || g != rulesGeneration_) {
    rulesGeneration_ = g;
    rules_ = state_.rules->GetItems();
  }
  if (const KlogConf* rule = errorKeywordMatch(*rules_, line.message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%.*s\n",
                static_cast<int>(line.raw.size()), line.raw.data());
    state_.alarm.appendData(rule->Name);
  }
  last_ = line.time;
  state_.record.Set(last_);
}

void CollectKernelLog(const std::string& logDir, KernelLogState& state, base::Clock& clock,
                      std::stop_token stop) {
  while (!state.rules->Inited()) {
    if (!clock.SleepFor(kRulesPoll, stop)) return;
  }
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  KlogLineHandler handler(state, state.record.Load(KernelRecordPath(logDir)));
  const auto source = MakeSource(state, clock);
  if (auto started = source->Start(); !started.ok()) {
    std::printf("%s\n", started.message().c_str());
    std::fflush(stdout);
    return;
  }
  KernelLine line;
  while (source->Next(line, stop)) handler.Handle(line);
  state.record.Flush();
}

}  // namespace agent::klog
