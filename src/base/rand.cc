// Process-wide generator, seeded once from the system's entropy source.
#include "base/rand.h"

#include <mutex>
#include <random>

namespace agent::base {

int64_t RandInt(int64_t n) {
  static std::mutex mu;  // guards rng
  static std::mt19937_64 rng{std::random_device{}()};
  if (n <= 0) return 0;
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

}  // namespace agent::base
