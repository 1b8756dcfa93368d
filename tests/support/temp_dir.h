// A private temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace agent::testsupport {

// Creates <system temp dir>/<prefix>.XXXXXX (mode 0700, a fresh name each time) and removes it
// with its contents on destruction unless Keep() was called. path() is empty when it could not
// be created.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "agent-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Leaves the directory in place, e.g. for looking at a failed run.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace agent::testsupport
