// What the send queue and the spool share from their surroundings: the clock they wait on, the
// random source of their pauses and the sender they deliver through. Tests inject all three.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "cache/sender.h"
#include "define/clock.h"
#include "define/rand.h"

namespace agent::cache {

struct DeliveryEnv {
  define::Clock* clock = &define::SystemClock();
  // A random integer in [0, n); every random pause of the pipeline is rand(n) seconds.
  std::function<int64_t(int64_t)> rand = define::RandInt;
  // What one unit of a random pause lasts: a second, unless the environment variable
  // AGENT_DELIVERY_PAUSE_UNIT_MS says otherwise (for trying the agent out on a desk).
  std::chrono::milliseconds pauseUnit = DefaultPauseUnit();
  Sender* sender = &TransferSender();

  // A random pause of up to n - 1 units.
  std::chrono::milliseconds Pause(int64_t n) const { return pauseUnit * rand(n); }
  static std::chrono::milliseconds DefaultPauseUnit();
};

}  // namespace agent::cache
