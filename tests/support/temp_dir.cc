// Creates and removes per-test temporary directories.
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace agent::testsupport {

// mkdtemp writes the fresh name into the template in place; when it fails path_ stays empty, which
// the destructor takes as nothing to remove.
TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace agent::testsupport
