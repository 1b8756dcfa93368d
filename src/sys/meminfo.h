// Reads /proc/meminfo: the memory and swap figures the memory collector and the cgroup limit
// need, in kB as the kernel gives them; parsing is split out for tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

struct Mem {
  uint64_t Buffers = 0, Cached = 0, MemTotal = 0, MemFree = 0, MemAvailable = 0;
  uint64_t SwapTotal = 0, SwapUsed = 0, SwapFree = 0;
  bool operator==(const Mem&) const = default;
};

// The wanted keys ("Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:",
// "SwapTotal:", "SwapFree:") of lines with exactly three words (key, number, unit); a line whose
// number does not parse is skipped and a missing key leaves its field 0. SwapUsed is
// SwapTotal - SwapFree (0 when the figures contradict each other).
Mem ParseMemInfo(std::string_view text);
// Reads root's /proc/meminfo and parses it.
base::Result<Mem> MemInfo(const base::Root& root);

}  // namespace agent::sys
