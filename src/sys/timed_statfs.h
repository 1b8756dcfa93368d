// statfs with a bound on the wait: the calls run on a worker thread, so a mount that never
// answers (a stale network mount) costs its own figures, never the collection thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "sys/device_usage.h"

namespace agent::sys {

// How long one statfs may take before its mount is given up for the pass.
inline constexpr std::chrono::milliseconds kStatFsTimeout{5000};
// The most workers left behind in calls that outlasted the time-out, each a thread.
inline constexpr size_t kMaxPendingStatFs = 8;

// A StatFsFn that asks fn on a worker thread ("statfs", one serves every call) and waits at most
// timeout for the answer. A call that outlasts it fails with "statfs <path>: no answer within
// <ms> ms"; its worker is left to finish that call and end, the next call gets a new worker, and
// the path is not asked again until the call left behind has returned: until then its calls
// fail at once with "statfs <path>: an earlier call has not returned". While maxPending workers
// are left behind, a call that needs a new worker fails at once with "statfs <path>: <n> earlier
// calls have not returned". Copies share the worker, which ends when the last copy goes.
// Thread-safe; calls are served one at a time.
StatFsFn WithTimeout(StatFsFn fn, std::chrono::milliseconds timeout = kStatFsTimeout,
                     size_t maxPending = kMaxPendingStatFs);

}  // namespace agent::sys
