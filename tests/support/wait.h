// Polling a condition with an upper bound, for tests that wait on another thread or process.
#pragma once

#include <chrono>
#include <functional>

namespace agent::testsupport {

// Checks cond every `step` until it holds; false when it still does not hold after `bound`.
// The bound only keeps a broken run from hanging: it is never what a test asserts on.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds bound = std::chrono::seconds(20),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace agent::testsupport
