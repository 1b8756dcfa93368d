// What one request and one listener may take: every bound of the server in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace agent::http {

// The largest request body read (64 MiB); a longer one is refused with the route's own
// "Error data" answer, before it is read when its Content-Length says so, and the connection
// is closed.
inline constexpr size_t kMaxBody = size_t{64} << 20;
// The request line and headers together; beyond it the answer is 431 and the connection closes.
inline constexpr size_t kMaxHead = size_t{64} << 10;
// Bytes of request bodies being read by all connections of the process together; a body that
// would go beyond it is refused like an over-long one.
inline constexpr int64_t kBodyBudget = int64_t{256} << 20;

struct Limits {
  size_t maxHead = kMaxHead;
  size_t maxBody = kMaxBody;
  // From the first byte of a request (from the connection's start for the first one) to the
  // end of its body.
  std::chrono::milliseconds requestDeadline{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{5'000};
  // Writing one answer.
  std::chrono::milliseconds writeDeadline{10'000};
  // Open connections of the listener, and of one caller address (loopback callers share the
  // listener's bound only).
  size_t maxConnections = 512;
  size_t maxPerAddress = 64;
  // Whether loopback callers count under maxPerAddress too (they all share one address).
  bool perAddressOnLoopback = false;
};

}  // namespace agent::http
