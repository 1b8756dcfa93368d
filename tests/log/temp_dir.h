// Helpers for log tests: a temporary directory removed at the end of the test, a file's lines,
// directory listings and sparse files with a chosen age.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace agent::log::testing {

// The shared temporary directory with its paths as text, the form the log functions take.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  testsupport::TempDir dir_{"logtest"};
  std::string path_ = dir_.path().string();
};

// The lines of the file at path.
inline std::vector<std::string> Lines(const std::string& path) {
  return testsupport::SplitLines(testsupport::ReadFile(path));
}

// The names in dir, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A sparse file of the given size with modification time `mtime` (Unix seconds).
inline void MakeFile(const std::string& path, off_t size, time_t mtime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, size) != 0) {
  }
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

inline bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace agent::log::testing
