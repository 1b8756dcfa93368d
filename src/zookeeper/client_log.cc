// Client diagnostics on the plain logger.
#include "zookeeper/client_log.h"

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "log/plain.h"

namespace agent::zookeeper {
namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(10);

std::mutex mu;  // guards recent
std::map<std::string, std::chrono::steady_clock::time_point> recent;

bool firstInWindow(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (recent.size() > 256)
    std::erase_if(recent, [&](auto& e) { return now - e.second >= kRepeatWindow; });
  auto [it, fresh] = recent.try_emplace(text, now);
  if (fresh) return true;
  if (now - it->second < kRepeatWindow) return false;
  it->second = now;
  return true;
}

}  // namespace

void RouteClientLog() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

void ClientLogLine(const char* message) {
  if (message == nullptr) return;
  std::string_view m(message);
  // "2024-01-02 03:04:05,678:123(0x7f..):ZOO_WARN@fn@42: text" -> "ZOO_WARN@fn@42: text"
  if (size_t tag = m.find("):ZOO_"); tag != std::string_view::npos) m.remove_prefix(tag + 2);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  std::string text(m);
  if (!firstInWindow(text)) return;
  PLOG(text);
}

}  // namespace agent::zookeeper
