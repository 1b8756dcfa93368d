// Fetching a plugin's script from its download address into the plugin directory: the body goes
// to a temporary file that is put in place only after it has been checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/status.h"

namespace agent::plugins {

// A downloaded script not yet in place: a temporary file in the plugin directory, removed when
// this goes unless it was put in place. While it exists its file name is known to be a download
// under way (DownloadInProgress), so the synchronisation leaves it alone. Move-only.
class PendingScript {
 public:
  PendingScript(std::string dir, std::string fileName);
  PendingScript(PendingScript&& o) noexcept;
  PendingScript& operator=(PendingScript&&) = delete;
  PendingScript(const PendingScript&) = delete;
  ~PendingScript();

  std::string path() const { return dir_ + fileName_; }
  // Mode 0755, then renamed over target (a path in the same directory).
  [[nodiscard]] base::Status PutInPlace(const std::string& target);

 private:
  std::string dir_, fileName_;  // empty once moved from or put in place
};

// Whether fileName (an entry of the plugin directory) is the temporary file of a download that
// is under way in this process. Thread-safe.
bool DownloadInProgress(const std::string& fileName);

// The most a script download may bring; a longer body (announced or not) fails the download.
inline constexpr size_t kMaxScriptSize = size_t{16} << 20;

// Fetches base + name (http and https only, up to 10 redirects followed but never to an address
// of this host, the proxy variables of the environment honoured, at most `timeout` overall, at
// most kMaxScriptSize bytes) into a new temporary file in dir (dir ends with "/"), created with
// mode 0600. Nothing is left behind on failure. Logs the download's
// INFO and WARN lines: "[plugins][downloadScript] download script <name> from <base>", "...
// http server:<url> ,error:<error> ", "... download script <name> from <base> failed" (a status
// other than 200, error "download script failed, StatusCode:<code>"), "... create script <name>
// failed:<error>" and "... write script <name> failed:<error>". Thread-safe.
[[nodiscard]] base::Result<PendingScript> downloadScript(
    const std::string& base, const std::string& dir, const std::string& name,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace agent::plugins
