// Durations built from a number of seconds that comes from outside (the configuration, a
// heartbeat answer): clamped, so that no conversion to a finer unit can overflow, and no
// period can be zero.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace agent::base {

// The longest period, offset, deadline or time-out built from outside seconds: ten years, far
// below what nanoseconds can hold (292 years).
inline constexpr int64_t kMaxSeconds = int64_t{10} * 366 * 24 * 3600;

// seconds clamped to [0, kMaxSeconds], as nanoseconds.
constexpr std::chrono::nanoseconds Seconds(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxSeconds));
}

// A period or time-out: below 1 means fallback (in seconds, itself at least 1), above
// kMaxSeconds means kMaxSeconds. Never zero.
constexpr std::chrono::nanoseconds PeriodSeconds(int64_t seconds, int64_t fallback) {
  return Seconds(seconds < 1 ? std::max<int64_t>(fallback, 1) : seconds);
}

}  // namespace agent::base
