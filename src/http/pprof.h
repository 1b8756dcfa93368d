// Profiling routes under "/debug/pprof/" for loopback callers: an index, the command line, the
// threads with their states, heap figures and a CPU profile by thread over a number of seconds.
// Profiles a C++ process cannot honestly give (block, mutex, trace, symbol, thread creation)
// are not registered and so answer 404.
#pragma once

#include <httplib.h>

#include <string>

#include "base/root.h"
#include "http/peer.h"

namespace agent::http {

// Registers the profiling routes; each answers 403 to a caller that peer does not place on a
// loopback address. root is where /proc/self is read.
void RegisterProfiling(httplib::Server& server, PeerFn peer, base::Root root = base::Root());

// The thread table of /proc/self/task: one line per thread with its id, name, state and CPU
// seconds. Exposed for tests.
std::string ThreadTable(const base::Root& root);
// Heap figures: the allocator's counters and the memory lines of /proc/self/status.
std::string HeapText(const base::Root& root);

}  // namespace agent::http
