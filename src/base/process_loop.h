// The process's one event loop and its small pool for work that may block. Every periodic task
// of the agent sets its timers on ProcessLoop() and hands what may wait (a call upstream, a file
// on a slow disk, a child process) to ProcessPool(). The loop runs on a thread of its own during
// start-up and on the main thread once start-up is over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>

#include "base/loop.h"

namespace agent::base {

// Threads of the process pool at most; they start as jobs arrive and end after a while idle. A
// send or resend round waiting out an upstream outage holds one (three at most), and the
// collection passes keep the rest.
inline constexpr size_t kProcessPoolThreads = 6;

// The io_context behind the process loop (the HTTP listeners serve on it too).
boost::asio::io_context& ProcessIo();
Loop& ProcessLoop();
Executor& ProcessPool();

// Runs the process loop on a thread of its own ("loop") while start-up goes on, so timers set
// early (the collection passes, the first sends) are not held back by a slow start-up step.
void StartProcessLoop();
// Runs the process loop on the calling thread until the process ends; a loop thread that
// StartProcessLoop made hands the loop over and ends first.
[[noreturn]] void RunProcessLoop();

}  // namespace agent::base
