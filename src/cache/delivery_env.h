// What the send queue and the spool share from their surroundings: the clock they wait on, the
// random source of their pauses, the sender they deliver through, the counters they keep and
// the gauges they show. Tests inject each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/rand.h"
#include "cache/delivery_counters.h"
#include "cache/sender.h"
#include "metrics/gauges.h"

namespace agent::cache {

// The development knob that shortens every random pause of the pipeline.
inline constexpr char kPauseUnitVariable[] = "AGENT_DELIVERY_PAUSE_UNIT_MS";

struct DeliveryEnv {
  base::Clock* clock = &base::SystemClock();
  // A random integer in [0, n); every random pause of the pipeline is rand(n) units.
  std::function<int64_t(int64_t)> rand = base::RandInt;
  // What one unit of a random pause lasts: a second, unless AGENT_DELIVERY_PAUSE_UNIT_MS says
  // otherwise (1 to 1000, for trying the agent out on a desk).
  std::chrono::milliseconds pauseUnit = DefaultPauseUnit();
  Sender* sender = &TransferSender();
  DeliveryCounters* counters = &Counters();
  metrics::GaugeSet* gauges = &metrics::AgentGauges();
  // Records per second a resender sends at most: after a delivered chunk of n records it pauses
  // at least n / resendRate seconds, besides its random pause. 0: no bound, the random pauses
  // alone (the agent's behaviour).
  double resendRate = 0;
  // The spool directories of the send queue; empty: resend.datadir and resend.datadirgray as
  // configured at each send. Set when several queues share a process (a fleet simulation).
  std::string dataDir, dataDirGray;

  // A random pause of up to n - 1 units.
  std::chrono::milliseconds Pause(int64_t n) const { return pauseUnit * rand(n); }
  static std::chrono::milliseconds DefaultPauseUnit();
};

// The pause unit a value of AGENT_DELIVERY_PAUSE_UNIT_MS gives: 1 s when value is null or not a
// whole number from 1 to 1000.
std::chrono::milliseconds PauseUnitFrom(const char* value);
// The WARN line start-up logs when AGENT_DELIVERY_PAUSE_UNIT_MS is set (value not null): it names
// the variable, its value and the unit in effect. Nothing when it is unset.
std::optional<std::string> PauseUnitWarning(const char* value);

}  // namespace agent::cache
