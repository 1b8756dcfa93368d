// Plugin schedulers on a simulated clock: the random start offset, the period, stopping at any
// point, and the table rules of adding, removing and keeping plugins.
#include "plugins/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>

#include "support/log_capture.h"
#include "support/wait.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;

struct RunRecord {
  std::string script;
  int64_t frequency;
  int64_t at;  // simulated seconds since the set was made
};

class SchedulerTest : public ::testing::Test {
 protected:
  Item item(const std::string& script, const std::string& md5, int64_t frequency) {
    Item i;
    i.set_scriptname(script);
    i.set_scriptmd5(md5);
    i.set_frequency(frequency);
    return i;
  }
  // Moves the clock on by whole seconds, letting the tasks park again after each step.
  void advance(int seconds, int sleepers) {
    for (int s = 0; s < seconds; ++s) {
      clock_.Advance(1s);
      ASSERT_TRUE(clock_.WaitForSleepers(sleepers));
    }
  }
  std::vector<RunRecord> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<int64_t> runTimes(const std::string& script) {
    std::vector<int64_t> out;
    for (const auto& r : runs()) {
      if (r.script == script) out.push_back(r.at);
    }
    return out;
  }

  base::SimClock clock_;
  const base::Clock::SteadyPoint start_ = clock_.Steady();
  std::mutex mu_;
  std::vector<RunRecord> runs_;
  PluginSet set_{
      [this](const Item& i) {
        std::lock_guard lock(mu_);
        runs_.push_back(
            {i.scriptname(), i.frequency(),
             std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - start_).count()});
      },
      clock_};
};

TEST_F(SchedulerTest, FirstRunAfterOffsetAndOnePeriodThenEveryPeriod) {
  std::string log = testing::LoggedBy([&] {
    set_.AddNewPlugins({{"m1", item("a.sh", "m1", 0)}});  // 0: every 60 s
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(srcipt: a\.sh , offset:(\d+) second)")))
      << log;
  const int offset = std::stoi(m[1]);
  EXPECT_LT(offset, 60);
  EXPECT_EQ(set_.Plugins().at("m1").frequency(), 60);
  advance(offset + 60 * 3, 1);
  EXPECT_EQ(runTimes("a.sh"), (std::vector<int64_t>{offset + 60, offset + 120, offset + 180}));
  EXPECT_EQ(runs()[0].frequency, 60);
}

TEST_F(SchedulerTest, OffsetsAreDrawnFromTheWholePeriod) {
  std::set<int> offsets;
  for (int k = 0; k < 40; ++k) {
    const std::string log = testing::LoggedBy([&] {
      set_.AddNewPlugins({{"k", item("b.sh", "k", 3)}});
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      set_.ClearAllPlugins();
      ASSERT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 0; }));
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(offset:(\d+) second)"))) << log;
    offsets.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(offsets, (std::set<int>{0, 1, 2}));
}

TEST_F(SchedulerTest, AChangedChecksumRestartsAndOtherChangesAreIgnored) {
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 60)}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  advance(120, 1);
  ASSERT_FALSE(runTimes("a.sh").empty());

  // The same checksum with another frequency: the plugin keeps its item.
  const ItemTable faster = {{"m1", item("a.sh", "m1", 10)}};
  set_.DelNoUsePlugins(faster);
  set_.AddNewPlugins(faster);
  EXPECT_EQ(set_.Plugins().at("m1").frequency(), 60);
  const size_t before = runs().size();
  advance(60, 1);
  EXPECT_EQ(runs().size(), before + 1);

  // A new checksum: the old task stops, a new one starts from a new offset.
  const ItemTable changed = {{"m2", item("a2.sh", "m2", 10)}};
  set_.DelNoUsePlugins(changed);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 0; }));
  set_.AddNewPlugins(changed);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(set_.Plugins().size(), 1u);
  advance(19, 1);
  const size_t oldRuns = runTimes("a.sh").size();
  advance(120, 1);
  EXPECT_EQ(runTimes("a.sh").size(), oldRuns);
  EXPECT_GE(runTimes("a2.sh").size(), 12u);
}

TEST_F(SchedulerTest, StoppingNeverWaitsForThePeriod) {
  // Removed while sleeping its offset, then while waiting for a tick: the tasks end at once.
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 3600)}, {"m2", item("b.sh", "m2", -5)}});
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(set_.Plugins().at("m2").frequency(), 60);  // a negative period gets the default
  set_.DelNoUsePlugins({{"m2", item("b.sh", "m2", -5)}});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  set_.ClearAllPlugins();
  EXPECT_TRUE(set_.Plugins().empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 0; }));
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace agent::plugins
