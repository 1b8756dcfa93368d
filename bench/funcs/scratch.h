// The temporary directory of one benchmark binary: removed at exit, holding the agent's log at
// its usual level (INFO) and whatever fixtures the benchmarks write.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"

namespace agent::bench {

// <system temp dir>/<prefix>.XXXXXX, made on the first call.
inline const std::filesystem::path& ScratchDir(const std::string& prefix) {
  static const std::filesystem::path dir = [&] {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    const std::filesystem::path p = ::mkdtemp(t.data());
    std::atexit([] { std::filesystem::remove_all(dir); });
    log::InitLogger((p / "log").string(), "bench", ".log", 50, "INFO");
    return p;
  }();
  return dir;
}

}  // namespace agent::bench
