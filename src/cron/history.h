// The history refreshers that keep the rate-based collectors' previous readings current.
#pragma once

#include "base/clock.h"
#include "base/tasks.h"
#include "cron/collector_state.h"

namespace agent::cron {

// Starts the history task in tasks: every second it refreshes the CPU history of state (and, as
// they join, the other once-a-second readings) from state's root. The first refresh happens at
// once. state must outlive the task.
void InitDataHistory(CollectorState& state, base::TaskGroup& tasks,
                     base::Clock& clock = base::SystemClock());

}  // namespace agent::cron
