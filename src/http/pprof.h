// Profiling routes under "/debug/pprof/" for root callers on this host: an index, the command line,
// the threads with their states, heap figures and a CPU profile by thread over a number of seconds.
// Profiles a C++ process cannot honestly give (block, mutex, trace, symbol, thread creation)
// are not registered and so answer 404.
#pragma once

#include <string>

#include "base/root.h"
#include "http/peer.h"
#include "http/router.h"

namespace agent::http {

// Registers the profiling routes; each answers 403 to a caller that is not root on this host
// (IsRootCaller with callers, which must outlive the router). root is where /proc/self is read.
void RegisterProfiling(Router& r, const CallerRules& callers, base::Root root = base::Root());

// The thread table of /proc/self/task: one line per thread with its id, name, state and CPU
// seconds. Exposed for tests.
std::string ThreadTable(const base::Root& root);
// Heap figures: the allocator's counters and the memory lines of /proc/self/status.
std::string HeapText(const base::Root& root);

}  // namespace agent::http
