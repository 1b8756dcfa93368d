// The delivery pipeline's default surroundings.
#include "cache/delivery_env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace agent::cache {

std::chrono::milliseconds DeliveryEnv::DefaultPauseUnit() {
  static const std::chrono::milliseconds unit = [] {
    const char* v = std::getenv("AGENT_DELIVERY_PAUSE_UNIT_MS");
    int64_t ms = 0;
    if (v == nullptr) return std::chrono::milliseconds(1000);
    auto [p, ec] = std::from_chars(v, v + std::strlen(v), ms);
    if (ec != std::errc() || *p != '\0' || ms < 1 || ms > 1000) {
      return std::chrono::milliseconds(1000);
    }
    return std::chrono::milliseconds(ms);
  }();
  return unit;
}

}  // namespace agent::cache
