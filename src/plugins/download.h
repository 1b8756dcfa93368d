// Fetching a plugin's script from its download address into the plugin directory: the body goes
// to a temporary file that is put in place only after it has been checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/status.h"

namespace agent::plugins {

// A downloaded script not yet in place: a temporary file in the plugin directory, removed when
// this goes unless it was put in place. Its file name is known to be a download under way
// (DownloadInProgress) from before the file exists until it is put in place or removed, so the
// synchronisation never sees the file without knowing it. Move-only.
class PendingScript {
 public:
  // Registers fileName in dir (not registered yet) as a download under way; whatever is under
  // that name when this goes is removed unless it was put in place.
  PendingScript(std::string dir, std::string fileName);

  // Registers a fresh name ".download-<name>-XXXXXX" in dir, then creates the file under it
  // (mode 0600, never through a link, never an existing file); *fd gets it open for writing.
  // The error of the creation otherwise (nothing is left registered then).
  [[nodiscard]] static base::Result<PendingScript> Create(const std::string& dir,
                                                          const std::string& name, int* fd);
  PendingScript(PendingScript&& o) noexcept;
  PendingScript& operator=(PendingScript&&) = delete;
  PendingScript(const PendingScript&) = delete;
  ~PendingScript();

  std::string path() const { return dir_ + fileName_; }
  // Mode 0755, then renamed over target (a path in the same directory).
  [[nodiscard]] base::Status PutInPlace(const std::string& target);

 private:
  PendingScript() = default;
  // Lets go of the name, leaving whatever is under it.
  void release();

  std::string dir_, fileName_;  // empty once moved from or put in place
};

// Whether fileName (an entry of the plugin directory) is the temporary file of a download that
// is under way in this process. Thread-safe.
bool DownloadInProgress(const std::string& fileName);

// The most a script download may bring; a longer body (announced or not) fails the download.
inline constexpr size_t kMaxScriptSize = size_t{16} << 20;

// Fetches base + name (http and https only, up to 10 redirects followed but never to an address
// of this host, the proxy variables of the environment honoured, at most `timeout` overall, at
// most kMaxScriptSize bytes) into a new temporary file in dir (dir ends with "/"), made by
// PendingScript::Create; onCreated (when set) is called with its path once it exists, before the
// fetch. Nothing is left behind on failure. Logs the download's
// INFO and WARN lines: "[plugins][downloadScript] download script <name> from <base>", "...
// http server:<url> ,error:<error> ", "... download script <name> from <base> failed" (a status
// other than 200, error "download script failed, StatusCode:<code>"), "... create script <name>
// failed:<error>" and "... write script <name> failed:<error>". Thread-safe.
[[nodiscard]] base::Result<PendingScript> downloadScript(
    const std::string& base, const std::string& dir, const std::string& name,
    std::chrono::milliseconds timeout = std::chrono::seconds(5),
    const std::function<void(const std::string& path)>& onCreated = {});

}  // namespace agent::plugins
