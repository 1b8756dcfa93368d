// A file-system root of a test's own: files written below a temporary directory, which the
// collectors read instead of the host's /proc, /sys and /etc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/root.h"
#include "support/temp_dir.h"

namespace agent::funcs::testing {

class FakeRoot {
 public:
  // Writes (or replaces) the file at the absolute path rel below the root.
  void Write(const std::string& rel, const std::string& content) {
    const std::filesystem::path p = dir_.path() / rel.substr(1);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) { std::filesystem::remove(dir_.path() / rel.substr(1)); }
  base::Root root() const { return base::Root(dir_.path().string()); }

 private:
  testsupport::TempDir dir_{"funcs_root"};
};

}  // namespace agent::funcs::testing
