// The file-system root that /proc, /sys, /etc, cgroup and log readers join their paths onto.
// Live code uses "/"; tests point it at a fixture tree.
#pragma once

#include <string>
#include <string_view>

namespace agent::base {

class Root {
 public:
  Root() = default;
  explicit Root(std::string base) : base_(std::move(base)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  // An absolute path under the root: Path("/proc/stat") is "/proc/stat" live.
  std::string Path(std::string_view abs) const { return base_ + std::string(abs); }
  std::string Proc(std::string_view rel) const { return base_ + "/proc/" + std::string(rel); }
  std::string Sys(std::string_view rel) const { return base_ + "/sys/" + std::string(rel); }
  std::string Etc(std::string_view rel) const { return base_ + "/etc/" + std::string(rel); }
  const std::string& base() const { return base_; }

 private:
  std::string base_;  // empty for the real "/"
};

}  // namespace agent::base
