// The history refreshers that keep the rate-based collectors' previous readings current.
#pragma once

#include "define/clock.h"
#include "define/root.h"
#include "define/tasks.h"

namespace agent::cron {

// Starts the history task in tasks: every second it refreshes the CPU history (and, as they
// join, the other once-a-second readings). The first refresh happens at once.
void InitDataHistory(define::TaskGroup& tasks, define::Clock& clock = define::SystemClock(),
                     const define::Root& root = define::Root());

}  // namespace agent::cron
