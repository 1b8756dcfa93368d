// The apparent size of a directory tree, as "du -b" counts it: every entry's own size, the
// directories' included, symbolic links never followed, a file with several hard links once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace agent::sys {

// How many levels below the starting directory a walk enters, and how many entries it looks at
// before it stops; it holds one open descriptor per level.
inline constexpr int kMaxDirDepth = 32;
inline constexpr size_t kMaxDirEntries = 1'000'000;

struct DirSize {
  uint64_t Bytes = 0;    // sum of the sizes counted
  uint64_t Entries = 0;  // entries looked at, the starting one included
  bool Complete = true;  // false: a bound stopped the walk, Bytes is what it had counted
};

// Sums the size (st_size) of path and of everything below it. path itself is not followed
// either: a link counts its own size. Each inode with more than one link counts once. A
// directory that cannot be opened counts its own size only; a directory more than maxDepth
// levels below path is counted but not entered, and the walk stops after maxEntries entries
// (both leave Complete false). Fails only when path's own status cannot be read. Thread-safe.
[[nodiscard]] base::Result<DirSize> ApparentSize(const std::string& path,
                                                 size_t maxEntries = kMaxDirEntries,
                                                 int maxDepth = kMaxDirDepth);

}  // namespace agent::sys
