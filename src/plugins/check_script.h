// Making sure one script of a plugin is in the plugin directory with the checksum the server
// gave, downloading it when it is missing or differs, and keeping open the file that was checked
// so that exactly that file runs.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace agent::plugins {

// A script open for reading (close-on-exec) whose content, read through this descriptor, had the
// expected checksum. A file put under the script's name later does not change what it refers
// to. Closed when it goes. Move-only.
class CheckedScript {
 public:
  explicit CheckedScript(int fd) : fd_(fd) {}
  CheckedScript(CheckedScript&& o) noexcept;
  CheckedScript& operator=(CheckedScript&& o) noexcept;
  CheckedScript(const CheckedScript&) = delete;
  CheckedScript& operator=(const CheckedScript&) = delete;
  ~CheckedScript();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Checks dir + name (dir ends with "/") against expected (32 lower-case hexadecimal digits,
// compared exactly), reading it through one descriptor that is opened without following a
// symbolic link and returned when the check passes. A missing or different file is downloaded
// from base + name into a temporary file, checked, and only then renamed over the name with mode
// 0755: a failed or wrong download never sits under the script's name, and wrong content is
// removed; the file now under the name is then opened and checked once more. A file that passes
// gets mode 0755. Fails with the error of the open, the download or the check (which names the
// script). Logs the checks' INFO and WARN lines. name must be a safe name (SafeScriptName).
// Thread-safe; two checks of one file race harmlessly (the rename is atomic).
[[nodiscard]] base::Result<CheckedScript> checkScript(
    const std::string& base, const std::string& dir, const std::string& name,
    const std::string& expected,
    std::chrono::milliseconds downloadTimeout = std::chrono::seconds(5));

}  // namespace agent::plugins
