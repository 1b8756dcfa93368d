// Plugin schedulers on a simulated clock: the random start offset, the period, frequencies far
// beyond any period, stopping at any point, the table rules of adding, removing and keeping
// plugins, and tasks that cannot be started.
#include "plugins/scheduler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>

#include "base/duration.h"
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
  // m1 waits for its first tick (past its offset, which is below one period); m2 still sleeps
  // its offset. Removed, each task ends at once.
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 3600)}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(3599s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 3600)}, {"m2", item("b.sh", "m2", -5)}});
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(set_.Plugins().at("m2").frequency(), 60);      // a negative period gets the default
  set_.DelNoUsePlugins({{"m2", item("b.sh", "m2", -5)}});  // m1 goes, from its tick wait
  EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  set_.ClearAllPlugins();
  EXPECT_TRUE(set_.Plugins().empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 0; }));
  EXPECT_TRUE(runs().empty());
}

// Frequencies a server may send that no period can be: the period is ten years at most and never
// zero, the offset is drawn from it without wrapping, the first run comes exactly offset + period
// after the start, the task sleeps meanwhile, and it ends at once when the plugin goes.
TEST_F(SchedulerTest, HostileFrequenciesGiveASanePeriodAndOffset) {
  constexpr int64_t kTenYears = base::kMaxSeconds;
  const struct Case {
    int64_t frequency;
    int64_t period;  // seconds
  } cases[] = {
      {0, 60},
      {1, 1},
      {int64_t{1} << 31, kTenYears},
      {9'223'372'036, kTenYears},     // the last whole second nanoseconds can hold
      {18'446'744'074, kTenYears},    // wrapped to 0.29 s
      {int64_t{1} << 55, kTenYears},  // wrapped to 0
      {std::numeric_limits<int64_t>::max(), kTenYears},  // wrapped to -1 s
  };
  for (const Case& c : cases) {
    const std::string log = testing::LoggedBy([&] {
      set_.AddNewPlugins({{"h", item("h.sh", "h", c.frequency)}});
      ASSERT_TRUE(clock_.WaitForSleepers(1));
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(srcipt: h\.sh , offset:(-?\d+) second)")))
        << log;
    const int64_t offset = std::stoll(m[1]);
    EXPECT_GE(offset, 0) << c.frequency;
    EXPECT_LT(offset, c.period) << c.frequency;
    const size_t before = runs().size();
    clock_.Advance(std::chrono::seconds(offset));  // the ticker starts here
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(c.period - 1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(runs().size(), before) << c.frequency;
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(runs().size(), before + 1) << c.frequency;
    set_.ClearAllPlugins();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 0; })) << c.frequency;
    EXPECT_EQ(runs().size(), before + 1) << c.frequency;
  }
}

// A task that cannot be started (no thread to be had) fails that plugin's start alone: one ERROR
// line, one failed run, neither table holds it, and the next synchronisation tries it again.
TEST_F(SchedulerTest, ATaskThatCannotStartIsOneErrorLineAndAFailedRun) {
  Stats stats;
  bool fail = true;
  PluginSet set([](const Item&) {}, clock_, stats,
                [&](const std::string& name, std::function<void(std::stop_token)> fn) {
                  if (fail && name == "plugin-b.sh") {
                    throw std::system_error(EAGAIN, std::generic_category(), "thread");
                  }
                  return StartTask(name, std::move(fn));
                });
  const ItemTable fresh = {{"m1", item("a.sh", "m1", 60)}, {"m2", item("b.sh", "m2", 60)}};
  const std::string log = testing::LoggedBy([&] { set.AddNewPlugins(fresh); });
  EXPECT_NE(log.find("[ERROR][plugins][AddNewPlugins] start plugin:b.sh failed, error:thread: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]")) << log;
  EXPECT_EQ(stats.GetFailedNumMap(), (StatTable{{"b.sh", 1}}));
  EXPECT_EQ(set.Plugins().size(), 1u);
  EXPECT_TRUE(set.Plugins().contains("m1"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  fail = false;
  set.DelNoUsePlugins(fresh);
  set.AddNewPlugins(fresh);
  EXPECT_EQ(set.Plugins().size(), 2u);
  EXPECT_TRUE(clock_.WaitForSleepers(2));
}

}  // namespace
}  // namespace agent::plugins
