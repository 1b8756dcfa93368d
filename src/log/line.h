// One log line: "[YYYY-MM-DD HH:MM:SS.micro] " + level tag + message (+ newline), and level names.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace agent::log {

// "[DEBUG]" .. "[ERROR]" for 1..4, "[PANIC]" 5, "[FATAL]" 6, "" for 0 and anything else.
std::string_view LevelTag(int level);

// The level a configuration name stands for: "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3,
// "ERROR"/"error" 4; every other text (mixed case included) 2.
int LevelFromString(std::string_view name);

// Appends the line for message at local time t. The microseconds are written without leading
// zeros; a newline follows unless the message is empty or already ends with one. Thread-safe.
void AppendLine(std::string& out, base::Clock::TimePoint t, int level, std::string_view message);

}  // namespace agent::log
