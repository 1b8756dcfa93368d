// Bounded polling of a condition.
#include "support/wait.h"

#include <thread>

namespace agent::testsupport {

// Checks the condition before the first sleep and once more at the deadline, so even a zero bound
// gives it two chances.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace agent::testsupport
