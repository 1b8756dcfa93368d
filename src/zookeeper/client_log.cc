// Client diagnostics on the plain logger.
#include "zookeeper/client_log.h"

#include <zookeeper/zookeeper.h>

#include <string_view>

#include "log/plain.h"

namespace agent::zookeeper {

// Strips the client's log lines down to level, source and text, and holds back repeats before they
// reach the plain logger. The time stamp goes first, since it would make repeats differ.
bool RepeatFilter::FirstInWindow(const std::string& text) {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  // Past 256 texts, expired ones are swept out; those still in their window stay, so the map can
  // grow further.
  if (recent_.size() > 256) {
    std::erase_if(recent_, [&](auto& e) { return now - e.second >= window_; });
  }
  auto [it, fresh] = recent_.try_emplace(text, now);
  if (fresh) return true;
  if (now - it->second < window_) return false;
  // The window counts from the last time the text was let through: with 10 s, arrivals at 0, 6 and
  // 10 pass at 0 and 10.
  it->second = now;
  return true;
}

void RouteClientLog() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

void ClientLogLine(const char* message, RepeatFilter& filter) {
  if (message == nullptr) return;
  std::string_view m(message);
  // "2024-01-02 03:04:05,678:123(0x7f..):ZOO_WARN@fn@42: text" -> "ZOO_WARN@fn@42: text"
  if (size_t tag = m.find("):ZOO_"); tag != std::string_view::npos) m.remove_prefix(tag + 2);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  std::string text(m);
  if (!filter.FirstInWindow(text)) return;
  PLOG(text);
}

void ClientLogLine(const char* message) {
  static RepeatFilter* filter = new RepeatFilter();
  ClientLogLine(message, *filter);
}

}  // namespace agent::zookeeper
