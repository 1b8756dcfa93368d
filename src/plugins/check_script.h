// Making sure one script of a plugin is in the plugin directory with the checksum the server
// gave, downloading it when it is missing or differs.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace agent::plugins {

// Checks dir + name (dir ends with "/") against expected (32 lower-case hexadecimal digits,
// compared exactly). A missing or different file is downloaded from base + name into a
// temporary file, checked, and only then renamed over the name with mode 0755: a failed or
// wrong download never sits under the script's name, and wrong content is removed. A file that
// passes gets mode 0755. Fails with the error of the open, the download or the check (which
// names the script). Logs the checks' INFO and WARN lines. name must be a safe name
// (SafeScriptName). Thread-safe; two checks of one file race harmlessly (the rename is atomic).
[[nodiscard]] base::Status checkScript(
    const std::string& base, const std::string& dir, const std::string& name,
    const std::string& expected,
    std::chrono::milliseconds downloadTimeout = std::chrono::seconds(5));

}  // namespace agent::plugins
