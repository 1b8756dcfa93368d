// The delivery pipeline's default surroundings.
#include "cache/delivery_env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace agent::cache {

DeliveryCounters& Counters() {
  // Allocated once and never deleted, so references to it stay valid while other static objects
  // are destroyed at exit.
  static DeliveryCounters* counters = new DeliveryCounters;
  return *counters;
}

namespace {

// The unit value asks for; nothing when it is not a whole number from 1 to 1000.
std::optional<std::chrono::milliseconds> parseUnit(const char* value) {
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(value, value + std::strlen(value), ms);
  // from_chars stops at the first character that is not part of the number, so "250ms" parses 250
  // but leaves p at 'm' and is rejected. Empty text and overflow set ec.
  if (ec != std::errc() || *p != '\0' || ms < 1 || ms > 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds PauseUnitFrom(const char* value) {
  if (value == nullptr) return std::chrono::seconds(1);
  return parseUnit(value).value_or(std::chrono::seconds(1));
}

std::chrono::milliseconds DeliveryEnv::DefaultPauseUnit() {
  // The environment is read on the first call only; later changes to the variable have no effect.
  static const std::chrono::milliseconds unit = PauseUnitFrom(std::getenv(kPauseUnitVariable));
  return unit;
}

std::optional<std::string> PauseUnitWarning(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string line = "[cache][delivery] ";
  line += kPauseUnitVariable;
  line += "=\"";
  line += value;
  line += "\" is set: ";
  // Uses the same parser as PauseUnitFrom, so the line and the unit chosen for a value agree.
  if (auto unit = parseUnit(value)) {
    line += "delivery pauses count in units of " + std::to_string(unit->count()) +
            " ms instead of seconds";
  } else {
    line += "not a whole number from 1 to 1000, ignored; delivery pauses count in seconds";
  }
  return line;
}

}  // namespace agent::cache
