// Plugin schedulers on a loop stepped on a simulated clock: the random start offset, the period,
// runs that outlast it, frequencies far beyond any period, stopping at any point, and the table
// rules of adding, removing and keeping plugins.
#include "plugins/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <regex>
#include <set>

#include "base/duration.h"
#include "support/log_capture.h"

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
  // Runs what is due now (a new plugin's task is set up on the loop).
  void settle() { loop_.RunDue(); }
  // Moves the clock on by whole seconds, running what falls due after each step.
  void advance(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.Advance(1s);
      loop_.RunDue();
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
  // True when no task waits for a tick any more.
  bool idle() {
    loop_.RunDue();
    return !loop_.Next().has_value();
  }

  base::SimClock clock_;
  base::ManualLoop loop_{clock_};
  base::InlineExecutor pool_;
  const base::Clock::SteadyPoint start_ = clock_.Steady();
  std::mutex mu_;
  std::vector<RunRecord> runs_;
  // Runs that have not said they are over; empty while every run ends at once.
  std::vector<base::Periodic::Done> held_;
  bool hold_ = false;
  PluginSet set_{
      [this](const Item& i, base::Periodic::Done done) {
        {
          std::lock_guard lock(mu_);
          runs_.push_back(
              {i.scriptname(), i.frequency(),
               std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - start_).count()});
        }
        if (hold_) return held_.push_back(std::move(done));
        done();
      },
      loop_, pool_};
};

TEST_F(SchedulerTest, FirstRunAfterOffsetAndOnePeriodThenEveryPeriod) {
  std::string log = testing::LoggedBy([&] {
    set_.AddNewPlugins({{"m1", item("a.sh", "m1", 0)}});  // 0: every 60 s
    settle();
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(srcipt: a\.sh , offset:(\d+) second)")))
      << log;
  const int offset = std::stoi(m[1]);
  EXPECT_LT(offset, 60);
  EXPECT_EQ(set_.Plugins().at("m1").frequency(), 60);
  advance(offset + 60 * 3);
  EXPECT_EQ(runTimes("a.sh"), (std::vector<int64_t>{offset + 60, offset + 120, offset + 180}));
  EXPECT_EQ(runs()[0].frequency, 60);
}

TEST_F(SchedulerTest, OffsetsAreDrawnFromTheWholePeriod) {
  std::set<int> offsets;
  for (int k = 0; k < 40; ++k) {
    const std::string log = testing::LoggedBy([&] {
      set_.AddNewPlugins({{"k", item("b.sh", "k", 3)}});
      settle();
      set_.ClearAllPlugins();
      ASSERT_TRUE(idle());
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(offset:(\d+) second)"))) << log;
    offsets.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(offsets, (std::set<int>{0, 1, 2}));
}

TEST_F(SchedulerTest, AChangedChecksumRestartsAndOtherChangesAreIgnored) {
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 60)}});
  settle();
  advance(120);
  ASSERT_FALSE(runTimes("a.sh").empty());

  // The same checksum with another frequency: the plugin keeps its item.
  const ItemTable faster = {{"m1", item("a.sh", "m1", 10)}};
  set_.DelNoUsePlugins(faster);
  set_.AddNewPlugins(faster);
  settle();
  EXPECT_EQ(set_.Plugins().at("m1").frequency(), 60);
  const size_t before = runs().size();
  advance(60);
  EXPECT_EQ(runs().size(), before + 1);

  // A new checksum: the old task stops, a new one starts from a new offset.
  const ItemTable changed = {{"m2", item("a2.sh", "m2", 10)}};
  set_.DelNoUsePlugins(changed);
  ASSERT_TRUE(idle());
  set_.AddNewPlugins(changed);
  settle();
  EXPECT_EQ(set_.Plugins().size(), 1u);
  advance(19);
  const size_t oldRuns = runTimes("a.sh").size();
  advance(120);
  EXPECT_EQ(runTimes("a.sh").size(), oldRuns);
  EXPECT_GE(runTimes("a2.sh").size(), 12u);
}

TEST_F(SchedulerTest, StoppingNeverWaitsForThePeriod) {
  // m1 waits for its first tick (past its offset, which is below one period); m2 still waits
  // for its offset. Removed, each task lets go of its timer at once.
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 3600)}});
  settle();
  clock_.Advance(3599s);
  settle();
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 3600)}, {"m2", item("b.sh", "m2", -5)}});
  settle();
  EXPECT_EQ(set_.Plugins().at("m2").frequency(), 60);      // a negative period gets the default
  set_.DelNoUsePlugins({{"m2", item("b.sh", "m2", -5)}});  // m1 goes, from its tick wait
  set_.ClearAllPlugins();
  EXPECT_TRUE(set_.Plugins().empty());
  EXPECT_TRUE(idle());
  advance(7200);
  EXPECT_TRUE(runs().empty());
}

// A run that outlasts its period holds the plugin: no second run meanwhile, one run at once when
// it ends (the ticks missed beyond it dropped), then the grid again. A plugin removed during its
// run starts none after it.
TEST_F(SchedulerTest, RunsNeverOverlapAndOneMissedTickFollows) {
  hold_ = true;
  set_.AddNewPlugins({{"m1", item("a.sh", "m1", 10)}});
  settle();
  advance(20);
  ASSERT_EQ(runs().size(), 1u);
  const int64_t first = runs()[0].at;
  advance(35);  // three grid points pass
  EXPECT_EQ(runs().size(), 1u);
  hold_ = false;
  held_.back()();  // the run ends between grid points
  settle();
  EXPECT_EQ(runTimes("a.sh"), (std::vector<int64_t>{first, 55}));
  advance(10);
  const int64_t grid = first + 10 * ((55 - first) / 10 + 1);  // the first grid point past 55
  EXPECT_EQ(runTimes("a.sh"), (std::vector<int64_t>{first, 55, grid}));

  hold_ = true;
  advance(10);
  ASSERT_EQ(runs().size(), 4u);
  set_.ClearAllPlugins();
  held_.back()();
  EXPECT_TRUE(idle());
  advance(30);
  EXPECT_EQ(runs().size(), 4u);
}

// Frequencies a server may send that no period can be: the period is ten years at most and never
// zero, the offset is drawn from it without wrapping, the first run comes exactly offset + period
// after the start, and the task lets go of its timer at once when the plugin goes.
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
      settle();
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(srcipt: h\.sh , offset:(-?\d+) second)")))
        << log;
    const int64_t offset = std::stoll(m[1]);
    EXPECT_GE(offset, 0) << c.frequency;
    EXPECT_LT(offset, c.period) << c.frequency;
    const size_t before = runs().size();
    clock_.Advance(std::chrono::seconds(offset));  // the grid starts here
    settle();
    clock_.Advance(std::chrono::seconds(c.period - 1));
    settle();
    EXPECT_EQ(runs().size(), before) << c.frequency;
    clock_.Advance(1s);
    settle();
    EXPECT_EQ(runs().size(), before + 1) << c.frequency;
    set_.ClearAllPlugins();
    EXPECT_TRUE(idle()) << c.frequency;
    EXPECT_EQ(runs().size(), before + 1) << c.frequency;
  }
}

}  // namespace
}  // namespace agent::plugins
