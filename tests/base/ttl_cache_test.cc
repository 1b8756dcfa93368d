// The time-to-live map: lifetimes from the last change, purges on a longer period.
#include "base/ttl_cache.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(TtlCache, EntriesExpireAfterTheirLastChangeAndArePurgedLater) {
  SimClock clock;
  TtlCache<std::string, int> c(clock, std::chrono::hours(1), std::chrono::hours(10));
  c.Set("a", 1);
  clock.Advance(std::chrono::minutes(50));
  c.Set("a", 2);  // refreshed
  clock.Advance(std::chrono::minutes(50));
  EXPECT_EQ(c.Get("a"), 2);
  clock.Advance(std::chrono::minutes(11));
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Size(), 1u);  // expired but not yet purged
  clock.Advance(std::chrono::hours(9));
  c.Set("b", 1);
  EXPECT_EQ(c.Size(), 1u);
}

}  // namespace
}  // namespace agent::base
