// The framework logger: process-wide Glogger writing rotating files asynchronously.
// Entry points format in the caller; a writer task does the file I/O. Everything here is
// thread-safe; none of it may be called from inside a signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "log/join.h"

namespace agent::log {

// Levels: 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR.
enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// printf-style entry points. Each creates the default logger first when there is none.
void DEBUGF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void INFOF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WARNF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ERRORF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes an already-built message at a level (the message gets a newline unless it has one).
void Write(int level, std::string message);
// True when a line of this level would currently be written (lets callers skip formatting).
bool Enabled(int level);

// Print-style entry points: operands joined by single blanks, newline at the end.
template <typename... A>
void DEBUG(const A&... a) {
  if (Enabled(kDebug)) Write(kDebug, JoinBlank(a...) + "\n");
}
template <typename... A>
void INFO(const A&... a) {
  if (Enabled(kInfo)) Write(kInfo, JoinBlank(a...) + "\n");
}
template <typename... A>
void WARN(const A&... a) {
  Write(kWarn, JoinBlank(a...) + "\n");
}
template <typename... A>
void ERROR(const A&... a) {
  Write(kError, JoinBlank(a...) + "\n");
}

// (Re)initialises Glogger from the log settings: the previous logger first writes out every
// line it has queued and closes its file. Prints "Init Logger fail: <error>" on standard output
// and ends the process with 255 when the file cannot be opened. sizeMiB <= 0 means 50; empty
// dir/prefix/suffix/level mean "log", "loomwire_", ".log", "DEBUG".
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t sizeMiB, const std::string& level);
// Sets Glogger's level by name (see SetOutputLevelString).
void SetLogLevel(const std::string& level);
// Glogger's prefix ("" before the first InitLogger or default logger).
std::string Prefix();
// Waits until every line handed to Glogger so far has been written to its file.
void Flush();
// The same, giving up after timeout; returns whether every line was written in time. The paths
// that end the process use it, so that a hung log file system cannot keep the agent alive.
bool FlushFor(std::chrono::milliseconds timeout);
// How long an ending process waits for its log lines.
inline constexpr std::chrono::seconds kExitFlush{2};
// Copies every line the process logger accepts from now on ("[LEVEL]" and the message, as in the
// file but without the date) into memory, in the caller's thread, until StopMemoryCopy. For tests
// that must read a line without waiting for the file writer, for example while a process-wide
// file-size limit would cut the writer's file. One copy at a time.
void StartMemoryCopy();
// Ends the copy and returns what it holds.
std::string StopMemoryCopy();
// What the running copy holds so far ("" when none runs).
std::string MemoryCopy();
// Ends the process with status: writes out the log lines handed over so far (waiting at most
// kExitFlush), flushes standard output and exits without running static destructors or exit
// handlers, which must not run while other tasks still use what they would destroy.
[[noreturn]] void ExitProcess(int status);

}  // namespace agent::log
