// The process-wide pseudo-random generator behind every random pause and random pick.
#pragma once

#include <cstdint>

namespace agent::base {

// A pseudo-random integer in [0, n); 0 when n <= 0. Thread-safe.
int64_t RandInt(int64_t n);

}  // namespace agent::base
