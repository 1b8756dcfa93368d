// Temporary framework logger: writes straight to standard error until the rotating logger lands.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.h"

namespace agent::log {
namespace {
// Printf-style calls format into a local buffer and join ready-made messages in Write, which
// filters by level and prints to standard error under the mutex that also guards the prefix and
// level set by InitLogger.
std::mutex mu;
std::string prefix;
int level = kDebug;
const char* kTags[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

void VWrite(int lvl, const char* fmt, va_list ap) {
  // Formatting happens before the lock is taken. Text beyond 4095 characters is cut, but Write
  // adds the newline afterwards, so a cut line still ends properly.
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  Write(lvl, buf);
}
}  // namespace

void Write(int lvl, std::string message) {
  std::lock_guard lock(mu);
  // Compares directly instead of calling Enabled, which would lock the same non-recursive mutex
  // again.
  if (lvl < level) return;
  if (!message.empty() && message.back() != '\n') message += '\n';
  std::fprintf(stderr, "%s%s", kTags[lvl], message.c_str());
}
bool Enabled(int lvl) {
  std::lock_guard lock(mu);
  return lvl >= level;
}
#define AGENT_LOG_F(name, lvl)           \
  void name(const char* fmt, ...) {      \
    va_list ap;                          \
    va_start(ap, fmt);                   \
    VWrite(lvl, fmt, ap);                \
    va_end(ap);                          \
  }
AGENT_LOG_F(DEBUGF, kDebug)
AGENT_LOG_F(INFOF, kInfo)
AGENT_LOG_F(WARNF, kWarn)
AGENT_LOG_F(ERRORF, kError)

void InitLogger(const std::string&, const std::string& p, const std::string&, int64_t,
                const std::string& lvl) {
  std::lock_guard lock(mu);
  prefix = p.empty() ? "loomwire_" : p;
  // Other spellings, such as "Warn" or an empty name, select kDebug.
  level = lvl == "INFO" || lvl == "info" ? kInfo : lvl == "WARN" || lvl == "warn" ? kWarn
        : lvl == "ERROR" || lvl == "error" ? kError : kDebug;
}
void SetLogLevel(const std::string&) {}
std::string Prefix() {
  std::lock_guard lock(mu);
  return prefix;
}
void Flush() { std::fflush(stderr); }

}  // namespace agent::log
