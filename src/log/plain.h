// The plain line logger on standard error: "YYYY/MM/DD HH:MM:SS file.cc:LINE: message".
// Start-up, configuration, cgroup and signal lines go here; after start-up standard error is
// redirected into fatal.log. A fatal line ends the process with status 1.
#pragma once

#include <string_view>

#include "log/join.h"

namespace agent::log {

// Writes one line (a newline is added unless the message ends with one). Thread-safe.
void PlainLine(const char* file, int line, std::string_view message);
void PlainPrintf(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes the line, then ends the process with status 1 through ExitProcess (log lines written
// out within a bounded wait, no static destructors run under live tasks).
[[noreturn]] void PlainFatalLine(const char* file, int line, std::string_view message);

}  // namespace agent::log

// Print-style: operands joined by single blanks.
#define PLOG(...) ::agent::log::PlainLine(__FILE__, __LINE__, ::agent::log::JoinBlank(__VA_ARGS__))
#define PLOGF(...) ::agent::log::PlainPrintf(__FILE__, __LINE__, __VA_ARGS__)
#define PFATAL(...) \
  ::agent::log::PlainFatalLine(__FILE__, __LINE__, ::agent::log::JoinBlank(__VA_ARGS__))
