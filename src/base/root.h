// The file-system root that /proc, /sys, /etc, cgroup and log readers join their paths onto.
// Live code uses "/"; tests point it at a fixture tree; fuzz targets also hold files in memory.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::base {

// Files held in memory for the in-memory form of Root: each is an anonymous memory file
// (memfd) that a reader opens by its "/proc/self/fd/<n>" path like any other file, so the
// readers' own code reads it; rewriting one costs no disk write. Directories cannot be held:
// they stay on disk below the root's base. The descriptors stay open while the object lives.
// Not thread-safe.
class MemFiles {
 public:
  MemFiles() = default;
  ~MemFiles();
  MemFiles(const MemFiles&) = delete;
  MemFiles& operator=(const MemFiles&) = delete;

  // Sets the content of the file at the absolute path abs ("/proc/stat"), made on first use.
  // Fails when no memory file can be made or written.
  Status Write(std::string_view abs, std::string_view content);
  // The path a reader opens for abs; null when abs is not held.
  const std::string* Find(std::string_view abs) const;

 private:
  struct File {
    int fd = -1;
    std::string path;  // "/proc/self/fd/<fd>"
  };
  std::map<std::string, File, std::less<>> files_;
};

class Root {
 public:
  Root() = default;
  explicit Root(std::string base) : base_(trimmed(std::move(base))) {}
  // The in-memory form: paths mem holds are answered from it, all others joined onto base as
  // in the fixture form. mem must outlive the root and its copies.
  Root(std::string base, const MemFiles& mem) : base_(trimmed(std::move(base))), mem_(&mem) {}

  // An absolute path under the root: Path("/proc/stat") is "/proc/stat" live.
  std::string Path(std::string_view abs) const {
    if (mem_ != nullptr) return held("", abs);
    return base_ + std::string(abs);
  }
  std::string Proc(std::string_view rel) const {
    if (mem_ != nullptr) return held("/proc/", rel);
    return base_ + "/proc/" + std::string(rel);
  }
  std::string Sys(std::string_view rel) const {
    if (mem_ != nullptr) return held("/sys/", rel);
    return base_ + "/sys/" + std::string(rel);
  }
  std::string Etc(std::string_view rel) const {
    if (mem_ != nullptr) return held("/etc/", rel);
    return base_ + "/etc/" + std::string(rel);
  }
  const std::string& base() const { return base_; }

 private:
  static std::string trimmed(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  // prefix + rel from memory when held there, else below base_.
  std::string held(std::string_view prefix, std::string_view rel) const;

  std::string base_;               // empty for the real "/"
  const MemFiles* mem_ = nullptr;  // the in-memory form's files
};

}  // namespace agent::base
