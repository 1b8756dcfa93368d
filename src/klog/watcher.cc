// The kernel-log watcher.
#include "klog/watcher.h"

#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <optional>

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

struct LoopWatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(base::Loop& l, base::Executor& p, std::string dir, KernelLogState& s)
      : loop(l), pool(p), logDir(std::move(dir)), state(s) {}

  void checkRules() {
    if (stopped) return;
    if (!state.rules->Inited()) {
      loop.After(kRulesPoll, [self = shared_from_this()] { self->checkRules(); });
      return;
    }
    log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
    handler.emplace(state, state.record.Load(KernelRecordPath(logDir)));
    source = MakeSource(state, loop.clock());
    if (auto started = source->Start(); !started.ok()) {
      std::printf("%s\n", started.message().c_str());
      std::fflush(stdout);
      return;
    }
    drain();
  }

  void drain() {
    if (stopped) return;
    KernelLine line;
    int n = 0;
    while (n < kLinesPerTurn && source->TryNext(line)) {
      handler->Handle(line);
      ++n;
    }
    if (n > 0) armFlush();
    if (n == kLinesPerTurn) {
      loop.Post([self = shared_from_this()] { self->drain(); });
      return;
    }
    armWait();
  }

  // Until the source may have more: its descriptor (one wait at a time) and its time.
  void armWait() {
    if (const int fd = source->WaitFd(); fd >= 0 && !fdWaiting) {
      fdWaiting = true;
      loop.WhenReadable(fd, [self = shared_from_this()] {
        self->fdWaiting = false;
        self->woken();
      });
    }
    loop.Cancel(timer);
    timer = 0;
    if (const auto again = source->LookAgainIn()) {
      timer = loop.After(*again, [self = shared_from_this()] {
        self->timer = 0;
        self->woken();
      });
    }
  }

  void woken() {
    if (stopped) return;
    source->Woken();
    drain();
  }

  void armFlush() {
    if (flushArmed) return;
    flushArmed = true;
    loop.After(std::chrono::seconds(1), [self = shared_from_this()] {
      self->flushArmed = false;
      if (self->stopped) return;
      self->pool.Submit([self] { self->state.record.Flush(); });
    });
  }

  base::Loop& loop;
  base::Executor& pool;
  const std::string logDir;
  KernelLogState& state;
  std::atomic<bool> stopped{false};
  // On the loop only:
  std::unique_ptr<Source> source;
  std::optional<KlogLineHandler> handler;
  bool fdWaiting = false;
  base::Loop::TimerId timer = 0;
  bool flushArmed = false;
};

LoopWatcher::LoopWatcher(base::Loop& loop, base::Executor& pool, std::string logDir,
                         KernelLogState& state)
    : impl_(std::make_shared<Impl>(loop, pool, std::move(logDir), state)) {
  loop.Post([impl = impl_] { impl->checkRules(); });
}

LoopWatcher::~LoopWatcher() { Stop(); }

void LoopWatcher::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->state.record.Flush();
}

}  // namespace agent::klog
