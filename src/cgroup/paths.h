// Pure text work on the kernel's cgroup tables: one line of /proc/self/mounts, the unified
// line of /proc/self/cgroup, and joining a cgroup path onto its mount without leaving it.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::cgroup {

// Fields of one /proc/self/mounts line that the cgroup code uses.
struct MountLine {
  std::string point;  // mount point with the kernel's octal escapes ("\040") decoded
  std::string type;   // file-system type: "cgroup" (version 1), "cgroup2", ...
};

// Splits line at single spaces and takes the second and third fields. Fails for a line with
// fewer than three fields.
base::Result<MountLine> ParseMountLine(std::string_view line);

// The path after "0::" on the unified-hierarchy line of /proc/self/cgroup text, e.g.
// "/system.slice/agent.service". Fails when there is no such line.
base::Result<std::string> ParseUnifiedCGroup(std::string_view content);

// mount + rel, with rel's empty and "." parts dropped. Fails when rel is not absolute or has a
// ".." part, so the result can never name a directory outside mount.
base::Result<std::string> JoinBelow(const std::string& mount, std::string_view rel);

// path up to, not including, its last "/" ("" when it has none).
std::string DirName(const std::string& path);
// path after its last "/".
std::string BaseName(const std::string& path);

}  // namespace agent::cgroup
