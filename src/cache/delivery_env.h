// What the send queue and the spool share from their surroundings: the clock they wait on, the
// random source of their pauses and the sender they deliver through. Tests inject all three.
#pragma once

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
  Sender* sender = &TransferSender();
};

}  // namespace agent::cache
