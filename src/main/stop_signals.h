// Termination signals. SIGINT, SIGTERM and SIGQUIT are caught by a handler that only writes the
// signal number into a pipe; a watcher thread reads it during start-up, the process loop after.
// Nothing is blocked, so every thread and every child process keeps the default signal mask, and a
// child gets the default dispositions back when it executes its program.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

namespace agent::main {

// Installs the handlers and starts the watcher thread. For each stop signal the watcher writes
// the two stop lines ("[main] stop begin.Signal: ..." on the plain logger, "[main] stop
// agent.Signal: ..." in the log). If the main routine is already in WaitForStop, the signal is
// handed to it; otherwise start-up is still running and the watcher calls onEarlyStop(signal),
// which should end the process. Call before start-up does anything that may block; a later call
// only replaces onEarlyStop.
void InstallStopSignals(std::function<void(int)> onEarlyStop);

// Ends the watcher thread and reads the signals on io's loop from then on: each writes the two
// stop lines and calls onStop (InstallStopSignals first; call once).
void StopSignalsOnLoop(boost::asio::io_context& io, std::function<void(int)> onStop);

// Waits for a stop signal (InstallStopSignals first; not after StopSignalsOnLoop) and returns it.
int WaitForStop();

// Lower-case description of a stop signal: "interrupt", "terminated", "quit".
std::string signalText(int sig);

}  // namespace agent::main
