// Log file names, the index pattern and the index a restart continues with.
#include "log/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace agent::log {
namespace {

using testing::MakeFile;
using testing::TempDir;

// Checks how log file names are built, read back and used to pick the index at start-up. LogName
// joins directory, prefix, date, index and suffix; ParseIdx takes the index out of such a name;
// StartIdx applies the same scheme to the files in a directory. The day is passed in as a fixed
// value, so the expected names do not depend on when the tests run.
constexpr LocalDate kJan2{2024, 1, 2};

// Month and day are padded to two digits but the year is not: 9 September 999 with index 1 gives
// "9990909" followed by "1".
TEST(LogName, DateThenIndexWithoutSeparator) {
  struct Case {
    std::string dir, prefix, suffix;
    int64_t idx;
    LocalDate day;
    std::string want;
  } cases[] = {
      {"log", "agent", ".log", 0, kJan2, "log/agent202401020.log"},
      {"log", "agent", ".log", 12, kJan2, "log/agent2024010212.log"},
      {"/var/x", "loomwire_", ".txt", 3, {2023, 11, 30}, "/var/x/loomwire_202311303.txt"},
      {".", "", "", 1, {999, 9, 9}, "./99909091"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogName(c.dir, c.prefix, c.suffix, c.idx, c.day), c.want);
  }
  EXPECT_EQ(TodayLogPrefix("log", "agent", kJan2), "log/agent20240102");
}

// The index is what follows the eight date digits: 202401023 splits into 20240102 and 3. A name
// with nothing after the date, a letter there, or a number too large for the index is an error,
// not index 0.
TEST(ParseIdx, Table) {
  struct Case {
    std::string name, dir, prefix, suffix;
    int want;         // when err is empty
    std::string err;  // expected error message (prefix)
  } cases[] = {
      {"log/agent202401023.log", "log", "agent", ".log", 3, ""},
      {"log/agent2024010212.log", "log", "agent", ".log", 12, ""},
      {"agent202401027.log", "", "agent", ".log", 7, ""},
      {"/a/b/loomwire_202401020.log", "/a/b", "loomwire_", ".log", 0, ""},
      // Prefix and suffix are pattern text: "." matches any character.
      {"log/aXb202401025.log", "log", "a.b", ".log", 5, ""},
      {"other/agent202401023.log", "logs", "agent", ".log", 0, "invalid log filename"},
      {"log", "log", "agent", ".log", 0, "invalid log filename"},
      {"log/agent.log", "log", "agent", ".log", 0, "parse idx failed: invalid format"},
      {"log/agent202401023.txt", "log", "agent", ".log", 0, "parse idx failed: invalid format"},
      {"log/agent20240102x.log", "log", "agent", ".log", 0, "parse idx failed"},
      {"log/agent20240102.log", "log", "agent", ".log", 0, "parse idx failed"},
      {"log/agent2024010299999999999.log", "log", "agent", ".log", 0, "parse idx failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseIdx(c.name, c.dir, c.prefix, c.suffix);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 can match only at the start, so the table needs just the beginning
      // of each message.
      EXPECT_EQ(r.error().rfind(c.err, 0), 0u) << r.error();
    }
  }
}

// The newest file of the day decides: its index is kept up to and including the limit and raised
// by one above it. With a limit of 50 MiB and index 3, 50 MiB gives 3 and 60 MiB gives 4. The
// ".old" file yields no index and counts as 0, but its 60 MiB still raise the result to 1.
TEST(StartIdx, NewestFileOfTodayAndSizeRule) {
  constexpr int64_t kMiB = 1 << 20;
  struct File {
    std::string name;
    off_t size;
    time_t mtime;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    int64_t want;
  } cases[] = {
      {"no file of today", {{"agent202401019.log", 0, 500}}, 0},
      {"newest by mtime, not by index",
       {{"agent2024010211.log", 0, 100}, {"agent202401023.log", 0, 200}},
       3},
      {"over the limit continues in the next", {{"agent202401023.log", 60 * kMiB, 100}}, 4},
      {"under the limit continues in it", {{"agent202401023.log", 40 * kMiB, 100}}, 3},
      {"exactly the limit stays", {{"agent202401023.log", 50 * kMiB, 100}}, 3},
      {"equal times: later name wins",
       {{"agent202401022.log", 0, 100}, {"agent202401021.log", 0, 100}},
       2},
      {"a newer file of another day is ignored",
       {{"agent202401025.log", 0, 100}, {"agent202401019.log", 0, 900}},
       5},
      {"unparsable newest counts as 0", {{"agent20240102.old", 60 * kMiB, 100}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& f : c.files) MakeFile(dir / f.name, f.size, f.mtime);
    EXPECT_EQ(StartIdx(dir.path(), "agent", ".log", 50 * kMiB, kJan2), c.want);
  }
}

TEST(StartIdx, FifoNamedLikeALogFileDoesNotHoldStartUp) {
  TempDir dir;
  MakeFile(dir / "agent202401022.log", 0, 100);
  // The FIFO gets the current time and so is newer than the file dated 100 seconds after the
  // epoch. A plain open for reading would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "agent202401023.log").c_str(), 0600), 0);
  // Opened without blocking and looked at like any file: the FIFO is the newest entry.
  EXPECT_EQ(StartIdx(dir.path(), "agent", ".log", 100, kJan2), 3);
}

// A directory that does not exist yet is an ordinary first start, not an error.
TEST(StartIdx, MissingDirectoryStartsAtZero) {
  TempDir dir;
  EXPECT_EQ(StartIdx(dir / "absent", "agent", ".log", 100, kJan2), 0);
}

}  // namespace
}  // namespace agent::log
