// Bounded lookups: literals need none, a lookup that hangs is left behind at the time-out, and
// no more than kMaxLookupsUnderWay hang at once.
#include "http_client/resolve.h"

#include <gtest/gtest.h>

#include <future>

#include "support/wait.h"

namespace agent::http_client {
namespace {

using namespace std::chrono_literals;
using Addresses = base::Result<std::vector<std::string>>;

// Lookups that hang until released.
struct Hanging {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Lookup lookup() const {
    return [r = released](const std::string&) -> Addresses {
      r.wait();
      return std::vector<std::string>{"192.0.2.1"};
    };
  }
};

const Lookup kInstant = [](const std::string&) -> Addresses {
  return std::vector<std::string>{"192.0.2.2"};
};

TEST(ResolveWithin, LiteralsAndTheSystemLookup) {
  const Lookup never = [](const std::string& host) -> Addresses {
    ADD_FAILURE() << "looked up " << host;
    return base::Status::Error("no");
  };
  EXPECT_EQ(ResolveWithin("::1", 1ms, never).value(), std::vector<std::string>{"::1"});
  EXPECT_EQ(ResolveWithin("127.0.0.9", 1ms, never).value(), std::vector<std::string>{"127.0.0.9"});
  auto local = ResolveWithin("localhost", 5s);
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_FALSE(local->empty());
  EXPECT_EQ(ResolveWithin("x.test", 5s, kInstant).value(), std::vector<std::string>{"192.0.2.2"});
}

TEST(ResolveWithin, HangingLookupsEndAtTheTimeoutAndAreBounded) {
  Hanging hang;
  EXPECT_EQ(ResolveWithin("slow.test", 50ms, hang.lookup()).error(),
            "timed out resolving slow.test");
  for (int i = 1; i < kMaxLookupsUnderWay; ++i) {
    EXPECT_EQ(ResolveWithin("slow.test", 1ms, hang.lookup()).error(),
              "timed out resolving slow.test");
  }
  // Every slot is held by a lookup that hangs: another fails at once, even a quick one.
  EXPECT_EQ(ResolveWithin("x.test", 5s, kInstant).error(), "too many name lookups under way");
  hang.release.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([] { return ResolveWithin("x.test", 5s, kInstant).ok(); }));
}

}  // namespace
}  // namespace agent::http_client
