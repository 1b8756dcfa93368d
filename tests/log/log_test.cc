// The process logger: InitLogger, entry points, levels, replacement and the failure exit.
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "log/naming.h"
#include "temp_dir.h"

namespace agent::log {
namespace {

using testing::Lines;
using testing::TempDir;

// Drives the single process-wide logger through its free functions and reads back the files it
// writes. The logger outlives a test, so the tests that run in this process install their own with
// InitLogger on a fresh directory. The order is install, log, Flush, then read, since a line is
// sure to be in the file only after Flush or after a replacing InitLogger returns. The expected
// file is named from the current local date and index 0. Cases that end the process, or need one
// with no logger yet, run in a child process.
std::string TodayName(const std::string& dir, const std::string& prefix, int64_t idx = 0) {
  return LogName(dir, prefix, ".log", idx, LocalDateOf(base::SystemClock().Now()));
}

TEST(Glogger, InitLoggerThenEveryEntryPoint) {
  TempDir dir;
  InitLogger(dir.path(), "agent", ".log", 1, "DEBUG");
  EXPECT_EQ(Prefix(), "agent");
  DEBUGF("[main] debug %d", 1);
  INFOF("[main] logger init %s", "succeed");
  // This message brings its own newline, and no second one is added.
  WARNF("[grpc][Update] already ends\n");
  // An empty formatted message leaves just a header with no newline, so the DEBUG("[x]", ...) line
  // after it lands on the same line of the file.
  ERRORF("%s", "");
  // The forms without a format string join their arguments with one space: these four give "[x] 1
  // 2.5 words".
  DEBUG("[x]", 1, 2.5, "words");
  INFO("a");
  // With no arguments the line holds only a header but still ends with a newline, unlike the empty
  // ERRORF above.
  WARN();
  ERROR("e", std::string("f"));
  Write(kInfo, "written");
  Flush();
  const auto lines = Lines(TodayName(dir.path(), "agent"));
  const std::vector<std::string> tails = {
      "] [DEBUG][main] debug 1",
      "] [INFO][main] logger init succeed",
      "] [WARN][grpc][Update] already ends",
      // The empty ERRORF message has no newline, so WARN's line follows on the same line.
      "] [ERROR][",
      "] [DEBUG][x] 1 2.5 words",
      "] [INFO]a",
      "] [WARN]",
      "] [ERROR]e f",
      "] [INFO]written",
  };
  // Nine tails match eight lines because tails[3] and tails[4] share lines[3]. From lines[4] on,
  // line i is therefore compared with tail i + 1.
  ASSERT_EQ(lines.size(), tails.size() - 1);
  EXPECT_TRUE(lines[0].ends_with(tails[0])) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(tails[1])) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(tails[2])) << lines[2];
  EXPECT_NE(lines[3].find("] [ERROR]["), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(tails[4])) << lines[3];
  for (size_t i = 4; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(tails[i + 1])) << lines[i];
  }
}

TEST(Glogger, LongFormattedMessageIsWrittenWhole) {
  TempDir dir;
  InitLogger(dir.path(), "agent", ".log", 1, "DEBUG");
  const std::string big(5000, 'x');
  // The "|7" after the 5000 characters shows that arguments behind a long one are formatted too,
  // not cut off at some buffer size.
  ERRORF("[a] %s|%d", big.c_str(), 7);
  INFOF("short");
  Flush();
  const auto lines = Lines(TodayName(dir.path(), "agent"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] [ERROR][a] " + big + "|7"));
  EXPECT_TRUE(lines[1].ends_with("] [INFO]short"));
}

TEST(Glogger, EmptySettingsTakeDefaults) {
  TempDir dir;
  InitLogger(dir.path(), "", "", 0, "");
  // The empty suffix is covered as well: TodayName looks for ".log", so the line count below holds
  // only if that default was used.
  EXPECT_EQ(Prefix(), "loomwire_");
  DEBUGF("debug is on by default");
  Flush();
  EXPECT_EQ(Lines(TodayName(dir.path(), "loomwire_")).size(), 1u);
}

// An empty level means DEBUG here, although LevelFromString("") gives INFO; InitLogger treats an
// unset level differently from an unknown name.
TEST(Glogger, LevelNames) {
  struct Case {
    std::string level;
    std::vector<std::string> written;
  } cases[] = {
      {"DEBUG", {"d", "i", "w", "e"}},
      {"debug", {"d", "i", "w", "e"}},
      {"info", {"i", "w", "e"}},
      {"Warn", {"i", "w", "e"}},  // mixed case means INFO
      {"WARN", {"w", "e"}},
      {"warn", {"w", "e"}},
      {"ERROR", {"e"}},
      {"", {"d", "i", "w", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    InitLogger(dir.path(), "agent", ".log", 1, c.level);
    DEBUGF("d");
    INFO("i");
    WARNF("w");
    ERROR("e");
    Flush();
    std::vector<std::string> got;
    // Messages are one letter long, so the last character of a line tells which call wrote it.
    for (const auto& l : Lines(TodayName(dir.path(), "agent")))
      got.push_back(l.substr(l.size() - 1));
    EXPECT_EQ(got, c.written);
  }
}

TEST(Glogger, SetLogLevelAppliesToTheCurrentLogger) {
  TempDir dir;
  InitLogger(dir.path(), "agent", ".log", 1, "DEBUG");
  // The level changes in place: no new logger or file is made, so both the dropped and the kept
  // line belong to the same file.
  SetLogLevel("ERROR");
  EXPECT_FALSE(Enabled(kWarn));
  EXPECT_TRUE(Enabled(kError));
  WARNF("dropped");
  SetLogLevel("debug");
  EXPECT_TRUE(Enabled(kDebug));
  DEBUGF("kept");
  Flush();
  const auto lines = Lines(TodayName(dir.path(), "agent"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[DEBUG]kept"));
}

TEST(Glogger, ReplacingTheLoggerLosesNoLine) {
  TempDir a, b;
  InitLogger(a.path(), "agent", ".log", 1024, "DEBUG");
  constexpr int kThreads = 3;
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread goes on until stop is set, which happens after the replacement, and writes at
      // least 3000 lines however early that comes.
      for (int i = 0; !stop || i < 3000; ++i) {
        INFOF("t%d %d", t, i);
        // Counted only after INFOF has returned, so a count of 2000 means at least 2000 lines were
        // handed to the first logger. The check on inA relies on this order.
        ++written;
      }
    });
  }
  while (written < 2000) std::this_thread::yield();
  InitLogger(b.path(), "agent", ".log", 1024, "DEBUG");
  // Lines handed to the first logger are all in its file once InitLogger returns.
  const size_t inA = Lines(TodayName(a.path(), "agent")).size();
  EXPECT_GE(inA, 2000u);
  stop = true;
  for (auto& t : threads) t.join();
  Flush();

  std::set<std::string> seen;
  size_t total = 0;
  for (const auto* d : {&a, &b}) {
    for (const auto& l : Lines(TodayName(d->path(), "agent"))) {
      ++total;
      // The key starts at the level and leaves out the time. "t1 42" is unique to one call, so a
      // line written to both files would make the set smaller than the total, even with different
      // timestamps.
      seen.insert(l.substr(l.find("[INFO]")));
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(written.load()));
  EXPECT_EQ(seen.size(), total) << "no line written twice";
  EXPECT_GT(Lines(TodayName(b.path(), "agent")).size(), 0u);
}

// A log that cannot be opened, or a directory others may write to, ends the process with 255
// and a line saying why.
TEST(GloggerDeathTest, UnusableLogEndsWithStatus255) {
  // The threadsafe style starts the test binary afresh for the child, which runs this test body
  // again up to the exit statement. The child thus has its own temporary directory, and the
  // patterns match only the tail of each path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  testing::MakeFile(dir / "file", 0, 1000);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0700), 0);
  // A separate chmod is needed because the umask would strip the write bits from a mode given to
  // mkdir.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "linked").c_str(), 0700), 0);
  // The link has the exact name the logger opens first, today's file with index 0, and its target
  // does not exist.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), TodayName(dir / "linked", "agent").c_str()), 0);
  const struct {
    std::string dir;
    std::string line;
  } cases[] = {
      {dir / "file/sub", "Init Logger fail: mkdir .*file/sub"},
      {dir / "shared",
       "Init Logger fail: log directory .*shared is writable by group or others \\(mode 0777\\)"},
      {dir / "linked",
       "Init Logger fail: open .*linked/agent.*: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    // The pattern is matched against the child's standard error, so descriptor 1 is pointed there
    // before InitLogger prints.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);  // the message goes to standard output
          InitLogger(c.dir, "agent", ".log", 1, "DEBUG");
        },
        ::testing::ExitedWithCode(255), c.line);
  }
  EXPECT_FALSE(testing::IsFile(dir / "elsewhere"));
}

TEST(GloggerDeathTest, FirstUseCreatesTheDefaultLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The default directory "log" is relative, so the child first moves into the temporary
  // directory. Its exit status tells the outcomes apart: 0 is success, 1 a wrong line count or
  // prefix, 2 a failed chdir.
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::_Exit(2);
        INFOF("before any InitLogger");
        Flush();
        const auto lines = Lines(TodayName("log", "loomwire_"));
        std::_Exit(lines.size() == 1 && Prefix() == "loomwire_" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent::log
