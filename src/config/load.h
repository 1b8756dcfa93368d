// Loading cfg.json into a new GlobalConfig snapshot, and remembering which file that was.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "config/config.h"

namespace agent::config {

// Binds JSON text to a fresh record: keys matched exactly first, else without regard to case;
// unknown keys ignored; absent keys, null values and missing or null blocks leave zero values.
// A value of the wrong JSON type fails the whole parse (text for a number, a fraction or an
// exponent for an integer, a number outside 32 bits for limit.memory). Does not validate.
[[nodiscard]] base::Result<GlobalConfig> ParseConfig(std::string_view json);

// The checks a parsed record must pass before it becomes current: log.logprefix is exactly
// "agent", package.queuelen is not negative and every http.allow item is an address block. The
// error names the key and what it needs (and the bad value).
[[nodiscard]] base::Status ValidateConfig(const GlobalConfig& cfg);

// Loads the file at path and publishes it; on failure returns the whole fatal line (starting
// "[ERROR][config][LoadConfig]") and the current snapshot stays as it was. When verbose, a
// success line goes to the plain standard-error logger. Used by reloads, which must not exit.
[[nodiscard]] base::Status TryLoadConfig(const std::string& path, bool verbose);

// TryLoadConfig for a running agent: when the file's ip has no dotted quad (IpConfigured), the
// running ip stays (the address resolved at start-up), in the same snapshot that is published.
[[nodiscard]] base::Status TryReloadConfig(const std::string& path, bool verbose);

// Start-up form of TryLoadConfig: a failure writes the fatal line and ends the process with
// status 1.
void LoadConfig(const std::string& path, bool verbose);

// The path given to the last load (set before the file is read). Thread-safe.
std::string ConfigFile();

}  // namespace agent::config
