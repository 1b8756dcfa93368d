// statfs behind a time-out, over a stand-in that hangs on chosen paths: a hung call fails its
// path alone and keeps it from being asked again until it returns; the workers left behind are
// bounded.
#include "sys/timed_statfs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "support/wait.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;

// A statfs that answers at once, except on the paths set to hang: those wait until released.
class HangingStatFs {
 public:
  explicit HangingStatFs(std::set<std::string> hanging) : hanging_(std::move(hanging)) {}
  // Releases the hung calls and waits until they have returned.
  ~HangingStatFs() {
    Release();
    testsupport::WaitUntil([&] { return Inside() == 0; });
  }

  StatFsFn Fn() {
    return [this](const std::string& path) -> base::Result<FsStats> {
      std::unique_lock lock(mu_);
      ++asked_[path];
      if (hanging_.contains(path)) {
        ++inside_;
        cv_.wait(lock, [&] { return released_; });
        --inside_;
      }
      return FsStats{100, 50, 40, 10, 5, 4096};
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int Asked(const std::string& path) {
    std::lock_guard lock(mu_);
    return asked_[path];
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  const std::set<std::string> hanging_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, int> asked_;
  int inside_ = 0;
  bool released_ = false;
};

TEST(WithTimeout, AHungCallFailsItsPathAloneUntilItReturns) {
  HangingStatFs inner({"/stale"});
  const StatFsFn statfs = WithTimeout(inner.Fn(), 100ms);
  EXPECT_TRUE(statfs("/").ok());
  EXPECT_EQ(statfs("/stale").error(), "statfs /stale: no answer within 100 ms");
  // The next calls get a new worker; the hung path is not asked again meanwhile.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(statfs("/").ok());
    EXPECT_EQ(statfs("/stale").error(), "statfs /stale: an earlier call has not returned");
  }
  EXPECT_EQ(inner.Asked("/stale"), 1);
  EXPECT_EQ(inner.Asked("/"), 4);

  inner.Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return statfs("/stale").ok(); }));
  EXPECT_EQ(inner.Asked("/stale"), 2);
}

TEST(WithTimeout, WorkersLeftBehindAreBounded) {
  HangingStatFs inner({"/a", "/b", "/c"});
  const StatFsFn statfs = WithTimeout(inner.Fn(), 50ms, 2);
  EXPECT_FALSE(statfs("/a").ok());
  EXPECT_FALSE(statfs("/b").ok());
  // Two workers wait in calls: nothing more is asked, whatever the path.
  EXPECT_EQ(statfs("/c").error(), "statfs /c: 2 earlier calls have not returned");
  EXPECT_EQ(statfs("/").error(), "statfs /: 2 earlier calls have not returned");
  EXPECT_EQ(inner.Asked("/c") + inner.Asked("/"), 0);
  EXPECT_EQ(inner.Inside(), 2);

  inner.Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inner.Inside() == 0; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return statfs("/").ok(); }));
  EXPECT_TRUE(statfs("/c").ok());
}

}  // namespace
}  // namespace agent::sys
