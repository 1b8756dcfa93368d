// The log cleaner over a temporary log directory: the age rule, then the index rule (by index
// only, whatever the date), the retention written back, names it must never touch, and names
// too short to carry an index; the cleaner's passes on the loop.
#include "cron/clean_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;

// Small files with chosen modification times stand for logs of known age, and a simulated clock
// held at this instant makes those ages exact to the second. A test publishes a configuration,
// runs the cleaner and checks which files remain. Publishing has to come first, because the
// cleaner takes its settings from the process-wide configuration and may also write to it. The
// helpers build file lists and log settings for a table whose rows share one loop, while the last
// test steps repeated passes through a manual loop.
constexpr int64_t kNow = 1'704'200'000;  // the simulated clock's time
constexpr int64_t kHour = 3600, kDay = 86400;

struct File {
  std::string name;
  int64_t age = 10;  // seconds before now
  bool dir = false;
};

// The upper bound is excluded: today(5, 10) names indices 5 to 9. The index directly follows the
// eight-digit date, so agent202401025.log has index 5.
std::vector<File> today(int from, int to) {
  std::vector<File> out;
  for (int i = from; i < to; ++i) out.push_back({"agent20240102" + std::to_string(i) + ".log"});
  return out;
}

std::vector<File> operator+(std::vector<File> a, const std::vector<File>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  config::LogConfig log;  // LogDir is set to the test's directory
  std::vector<File> files;
  std::set<std::string> left;
};

// Retention is in seconds. Size and total matter through their quotient: 200 / 50 = 4 is how far
// below the highest index a file may lie and still stay.
config::LogConfig logBlock(int64_t size, int64_t total, int64_t retention,
                           std::string prefix = "agent") {
  config::LogConfig c;
  c.LogPrefix = std::move(prefix);
  c.LogSuffix = ".log";
  c.LogSize = size;
  c.LogTotalSize = total;
  c.LogRetention = retention;
  return c;
}

std::set<std::string> names(std::vector<File> files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.name);
  return out;
}

TEST(CleanLogOnce, AgeThenIndex) {
  // Ten files of a single day, each 10 seconds old, so the age rule spares them and only the index
  // rule can remove any.
  const auto tenDays = today(0, 10);
  // With size 50 and total 200 the highest index is 9, so files below 9 - 4 = 5 go and 5 to 9
  // stay. A total of 50 allows a distance of 1: of indices 0 to 3, 2 and 3 stay. A total of 1000
  // allows 20, more than the indices in that row, so one second either side of the hour decides.
  // The name ending in x reads as index 0, below 9 - 1 = 8, and goes.
  const Case cases[] = {
      {"keep 4 of indices 0..9", logBlock(50, 200, kDay), tenDays, names(today(5, 10))},
      {"yesterday's index 3 goes with today's 0..4", logBlock(50, 200, 2 * kDay),
       tenDays + std::vector<File>{{"agent202401013.log", kDay}}, names(today(5, 10))},
      {"enough room: only the age rule",
       logBlock(50, 1000, kHour),
       std::vector<File>{{"agent202401021.log", kHour + 1}, {"agent202401022.log", kHour - 1}},
       {"agent202401022.log"}},
      {"a log size below 1 counts as 50", logBlock(0, 200, kDay), tenDays, names(today(5, 10))},
      {"other files and directories untouched, short names have no index", logBlock(50, 50, kDay),
       today(0, 4) + std::vector<File>{{"fatal.log", 9 * kDay},
                                       {"kernel.record", 9 * kDay},
                                       {"other20240102.log", 9 * kDay},
                                       {"agent123.log"},
                                       {"agent.log"},
                                       {"agent20240102dir", 9 * kDay, true}},
       std::set<std::string>{"agent202401022.log", "agent202401023.log", "fatal.log",
                             "kernel.record", "other20240102.log", "agent123.log", "agent.log",
                             "agent20240102dir"}},
      {"but an old short name goes by age",
       logBlock(50, 200, kHour),
       {{"agent.log", kHour + 1}, {"agent1.log", 1}},
       {"agent1.log"}},
      {"an index that is no number counts as 0", logBlock(50, 50, kDay),
       today(8, 10) + std::vector<File>{{"agent20240102x.log"}}, names(today(8, 10))},
      {"no prefix: nothing at all", logBlock(50, 50, kHour, ""),
       std::vector<File>{{"agent202401021.log", 9 * kDay}} + today(0, 10),
       names(std::vector<File>{{"agent202401021.log"}} + today(0, 10))},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh directory, since leftovers could raise the highest index and change
    // what the next row removes.
    testsupport::TempDir dir;
    for (const auto& f : c.files) {
      const fs::path p = dir / f.name;
      if (f.dir) {
        fs::create_directory(p);
      } else {
        std::ofstream(p) << "x";
      }
      // Set only after the file is written and closed, because writing would move the modification
      // time to the host's current time.
      const timespec times[2] = {{kNow - f.age, 0}, {kNow - f.age, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Log = c.log;
    cfg->Log.LogDir = dir.path().string();
    config::Publish(cfg);
    base::SimClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
    CleanLogOnce(clock);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST(CleanLogOnce, RetentionBelowAnHourIsWrittenBackAndRemovalsAreLogged) {
  testsupport::TempDir dir;
  // A retention of 60 would remove both files; raised to 3600 it removes only the one aged 4000
  // seconds. The index rule has no say: the highest index is 1 and the allowed distance is 4.
  for (const auto& [name, age] : std::vector<std::pair<std::string, int64_t>>{
           {"agent202401020.log", 3000}, {"agent202401021.log", 4000}}) {
    std::ofstream(dir / name) << "x";
    const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Log = logBlock(50, 200, 60);
  cfg->Log.LogDir = dir.path().string();
  config::Publish(cfg);
  base::SimClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  const std::string logged = testing::LoggedBy([&] { CleanLogOnce(clock); });
  EXPECT_EQ(config::Get()->Log.LogRetention, 3600);
  EXPECT_TRUE(fs::exists(dir / "agent202401020.log"));  // younger than an hour
  EXPECT_FALSE(fs::exists(dir / "agent202401021.log"));
  EXPECT_NE(logged.find("[INFO][cron][CleanLog] remove log " +
                        (dir / "agent202401021.log").string() + " success\n"),
            std::string::npos)
      << logged;

  // The edit goes into a copy, because a published snapshot is shared with its readers. Copying
  // the current one also keeps the retention just written back.
  cfg = std::make_shared<config::GlobalConfig>(*config::Get());
  cfg->Log.LogDir = (dir / "missing").string();
  config::Publish(cfg);
  const std::string missing = testing::LoggedBy([&] { CleanLogOnce(clock); });
  EXPECT_NE(missing.find("[ERROR][cron][CleanLog] read log dir failed: "), std::string::npos)
      << missing;
}

TEST(CleanLogOnce, AnEmptyLogDirectoryIsTheLoggers) {
  // Started from its own directory with log.logdir empty: the logger writes under "log", and
  // the binary "agent" beside it begins with the prefix too.
  testsupport::TempDir dir;
  fs::create_directory(dir / "log");
  // Both files are nine days old against one hour of retention, so a pass over the working
  // directory itself would remove the binary too.
  for (const char* name : {"agent", "log/agent202401020.log"}) {
    std::ofstream(dir / name) << "x";
    const timespec times[2] = {{kNow - 9 * kDay, 0}, {kNow - 9 * kDay, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Log = logBlock(50, 200, kHour);
  config::Publish(cfg);
  // The working directory belongs to the whole process, so it is changed only around the pass and
  // put back before the checks and before the temporary directory is removed.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  base::SimClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  CleanLogOnce(clock);
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir / "agent"));
  EXPECT_FALSE(fs::exists(dir / "log/agent202401020.log"));
}

// The pass at once, then ten minutes after each pass; the age is taken on the loop's clock (by
// the host's clock the file is years old).
TEST(CleanLog, APassAtOnceThenTenMinutesAfterEachOnTheLoopsClock) {
  testsupport::TempDir dir;
  const fs::path file = dir / "agent202401020.log";
  std::ofstream(file) << "x";
  const timespec times[2] = {{kNow - 10, 0}, {kNow - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Log = logBlock(50, 200, kHour);
  cfg->Log.LogDir = dir.path().string();
  config::Publish(cfg);
  base::SimClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  base::ManualLoop loop(clock);
  base::InlineExecutor pool;
  // Declared after the clock, loop and pool it works with, so it is destroyed before them.
  auto task = CleanLog(loop, pool);
  loop.RunDue();
  EXPECT_EQ(task->Runs(), 1u);
  EXPECT_TRUE(fs::exists(file));
  // Stops one second short of the ten-minute gap; the next step completes it. The file is then 610
  // seconds old, still well inside its hour.
  clock.Advance(std::chrono::seconds(599));
  loop.RunDue();
  EXPECT_EQ(task->Runs(), 1u);
  clock.Advance(std::chrono::seconds(1));
  loop.RunDue();
  EXPECT_EQ(task->Runs(), 2u);
  EXPECT_TRUE(fs::exists(file));
  // The file is now 10 + 3600 = 3610 seconds old. The jump spans five gaps of 600 seconds yet
  // gives a single pass: missed passes are not made up.
  clock.Advance(std::chrono::seconds(3000));  // an hour in: the file is past its retention
  loop.RunDue();
  EXPECT_EQ(task->Runs(), 3u);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace agent::cron
