// The process logger Glogger and its entry points.
#include "log/log.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "log/line.h"
#include "log/logger.h"

namespace agent::log {
namespace {

// Guards Glogger (the pointer): shared while a line is handed over, exclusive while it is
// replaced. Writers are preferred so that steady logging cannot hold off a replacement; no path
// takes it twice in one thread. Never destroyed: tasks may log while the process exits.
pthread_rwlock_t* globalLock() {
  static pthread_rwlock_t* lock = [] {
    auto* l = new pthread_rwlock_t;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(l, &attr);
    pthread_rwlockattr_destroy(&attr);
    return l;
  }();
  return lock;
}

Logger* Glogger = nullptr;  // guarded by globalLock(); left in place at exit

// The memory copy of StartMemoryCopy: a flag read on every line, the text under its own lock.
std::atomic<bool> copying{false};
std::mutex copyMu;
std::string copyText;  // guarded by copyMu

// Hands one line to l, and to the memory copy when one runs.
bool handOver(Logger& l, int level, std::string_view message) {
  const bool ok = l.Write(level, message);
  if (copying.load(std::memory_order_acquire) && level >= l.Level()) {
    std::lock_guard<std::mutex> lock(copyMu);
    copyText.append(LevelTag(level)).append(message);
    if (!message.empty() && message.back() != '\n') copyText.push_back('\n');
  }
  return ok;
}

class ReadLock {
 public:
  ReadLock() { pthread_rwlock_rdlock(globalLock()); }
  ~ReadLock() { pthread_rwlock_unlock(globalLock()); }
};
class WriteLock {
 public:
  WriteLock() { pthread_rwlock_wrlock(globalLock()); }
  ~WriteLock() { pthread_rwlock_unlock(globalLock()); }
};

// Replaces Glogger; the caller holds the write lock.
void initLocked(std::string dir, std::string prefix, std::string suffix, int64_t sizeMiB,
                const std::string& level) {
  if (Glogger != nullptr) {
    Glogger->Close();  // writes out what it had queued before the new logger looks at the files
    delete Glogger;
    Glogger = nullptr;
  }
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "loomwire_";
  if (suffix.empty()) suffix = ".log";
  if (sizeMiB <= 0) sizeMiB = 50;
  const int64_t kMiB = 1048576;
  const int64_t bytes = sizeMiB > INT64_MAX / kMiB ? INT64_MAX : sizeMiB * kMiB;
  auto r = NewRotateLogger(dir, prefix, std::move(suffix), bytes);
  if (!r.ok()) {
    std::printf("Init Logger fail: %s\n", r.error().c_str());
    std::fflush(nullptr);
    std::_Exit(255);  // other tasks may be logging: end without running exit handlers
  }
  Glogger = new Logger(std::move(prefix), std::move(r).value());
  Glogger->SetOutputLevelString(level.empty() ? "DEBUG" : level);
}

// Runs f on Glogger, creating the default logger first when there is none.
template <typename F>
auto withLogger(F&& f) {
  {
    ReadLock lock;
    if (Glogger != nullptr) return f(*Glogger);
  }
  {
    WriteLock lock;
    if (Glogger == nullptr) initLocked("", "", "", 0, "");
  }
  ReadLock lock;
  return f(*Glogger);
}

void vwrite(int level, const char* fmt, va_list ap) {
  thread_local std::string msg;
  va_list copy;
  va_copy(copy, ap);
  char stackBuf[512];
  const int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, ap);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    va_end(copy);
    withLogger([&](Logger& l) { return handOver(l, level, std::string_view(stackBuf, n)); });
    return;
  }
  msg.resize(static_cast<size_t>(n));
  std::vsnprintf(msg.data(), msg.size() + 1, fmt, copy);
  va_end(copy);
  withLogger([&](Logger& l) { return handOver(l, level, msg); });
  if (msg.capacity() > (1 << 20)) msg = std::string();
}

}  // namespace

void Write(int level, std::string message) {
  withLogger([&](Logger& l) { return handOver(l, level, message); });
}

bool Enabled(int level) {
  return withLogger([&](Logger& l) { return level >= l.Level(); });
}

#define AGENT_LOG_ENTRY(name, level, check) \
  void name(const char* fmt, ...) {         \
    if (check && !Enabled(level)) return;   \
    va_list ap;                             \
    va_start(ap, fmt);                      \
    vwrite(level, fmt, ap);                 \
    va_end(ap);                             \
  }
// DEBUG and INFO lines are dropped before formatting; WARN and ERROR are filtered by the writer.
AGENT_LOG_ENTRY(DEBUGF, kDebug, true)
AGENT_LOG_ENTRY(INFOF, kInfo, true)
AGENT_LOG_ENTRY(WARNF, kWarn, false)
AGENT_LOG_ENTRY(ERRORF, kError, false)
#undef AGENT_LOG_ENTRY

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t sizeMiB, const std::string& level) {
  WriteLock lock;
  initLocked(dir, prefix, suffix, sizeMiB, level);
}

void SetLogLevel(const std::string& level) {
  withLogger([&](Logger& l) { l.SetOutputLevelString(level); });
}

std::string Prefix() {
  ReadLock lock;
  return Glogger != nullptr ? Glogger->Prefix() : std::string();
}

void Flush() {
  ReadLock lock;
  if (Glogger != nullptr) Glogger->Flush();
}

bool FlushFor(std::chrono::milliseconds timeout) {
  // The read lock is taken with a deadline too: a logger being replaced right now holds it.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  until.tv_sec += ns / 1'000'000'000;
  until.tv_nsec += ns % 1'000'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    ++until.tv_sec;
    until.tv_nsec -= 1'000'000'000;
  }
  if (pthread_rwlock_timedrdlock(globalLock(), &until) != 0) return false;
  const bool done = Glogger == nullptr || Glogger->FlushFor(timeout);
  pthread_rwlock_unlock(globalLock());
  return done;
}

void StartMemoryCopy() {
  std::lock_guard<std::mutex> lock(copyMu);
  copyText.clear();
  copying.store(true, std::memory_order_release);
}

std::string StopMemoryCopy() {
  std::lock_guard<std::mutex> lock(copyMu);
  copying.store(false, std::memory_order_release);
  return std::exchange(copyText, std::string());
}

std::string MemoryCopy() {
  std::lock_guard<std::mutex> lock(copyMu);
  return copyText;
}

void ExitProcess(int status) {
  (void)FlushFor(kExitFlush);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace agent::log
