// The rotating file writer: first file, size rotation, recreation, date change, levels, queue.
#include "log/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "log/naming.h"
#include "temp_dir.h"

namespace agent::log {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::MakeFile;
using testing::TempDir;

constexpr int64_t kBig = int64_t{1} << 40;

struct Fixture {
  TempDir dir;
  base::SimClock clock;
  std::string Name(int64_t idx) const {
    return LogName(dir.path(), "agent", ".log", idx, LocalDateOf(clock.Now()));
  }
  std::unique_ptr<RotateLogger> Open(int64_t size, RotateLogger::Options opts = {}) {
    auto r = NewRotateLogger(dir.path(), "agent", ".log", size, clock, opts);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : nullptr;
  }
};

// Writes lines "<tag> <n>" numbered from..to (inclusive) at ERROR level.
void WriteNumbered(RotateLogger& r, int from, int to, const std::string& tag = "line") {
  for (int i = from; i <= to; ++i) ASSERT_TRUE(r.Write(4, tag + " " + std::to_string(i)));
}

TEST(RotateLogger, StartsWithIndexZeroAndCreatesTheDirectory) {
  Fixture f;
  auto r = NewRotateLogger(f.dir / "a/b/", "agent", ".log", kBig, f.clock);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string want = LogName(f.dir / "a/b", "agent", ".log", 0, LocalDateOf(f.clock.Now()));
  EXPECT_EQ(r.value()->FileName(), want);
  r.value()->Write(2, "hello");
  r.value()->Flush();
  ASSERT_EQ(Lines(want).size(), 1u);
  EXPECT_TRUE(Lines(want)[0].ends_with("] [INFO]hello"));
}

TEST(RotateLogger, RestartContinuesAfterAnOversizedFile) {
  Fixture f;
  MakeFile(f.Name(3), 60 << 20, 1000);  // sparse 60 MiB, limit 50 MiB
  auto r = f.Open(50 << 20);
  EXPECT_EQ(r->Idx(), 4);
  EXPECT_EQ(r->FileName(), f.Name(4));
}

TEST(RotateLogger, OpenFailureIsReturned) {
  Fixture f;
  MakeFile(f.dir / "plainfile", 0, 1000);
  auto r = NewRotateLogger(f.dir / "plainfile/sub", "agent", ".log", kBig, f.clock);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("plainfile"), std::string::npos) << r.error();
}

TEST(RotateLogger, SizeIsCheckedOnEveryHundredthLine) {
  Fixture f;
  auto r = f.Open(1000);  // reached after about 25 lines
  WriteNumbered(*r, 1, 99);
  r->Flush();
  EXPECT_EQ(Lines(f.Name(0)).size(), 99u) << "no size check before the 100th line";
  EXPECT_FALSE(testing::IsFile(f.Name(1)));

  WriteNumbered(*r, 100, 250);
  r->Flush();
  EXPECT_EQ(r->Idx(), 2);
  const auto first = Lines(f.Name(1));
  ASSERT_EQ(first.size(), 100u);  // lines 100..199
  EXPECT_TRUE(first.front().ends_with("line 100"));
  EXPECT_TRUE(first.back().ends_with("line 199"));
  const auto second = Lines(f.Name(2));
  ASSERT_EQ(second.size(), 51u);
  EXPECT_TRUE(second.front().ends_with("line 200"));
}

TEST(RotateLogger, SizeUnderTheLimitKeepsTheFile) {
  Fixture f;
  auto r = f.Open(1 << 20);
  WriteNumbered(*r, 1, 300);
  r->Flush();
  EXPECT_EQ(r->Idx(), 0);
  EXPECT_EQ(Lines(f.Name(0)).size(), 300u);
}

TEST(RotateLogger, FailedSwitchKeepsTheOldFileButNotTheIndex) {
  Fixture f;
  auto r = f.Open(100);
  ASSERT_EQ(::mkdir(f.Name(1).c_str(), 0755), 0);  // index 1 cannot be opened as a file
  WriteNumbered(*r, 1, 100);
  r->Flush();
  EXPECT_EQ(Lines(f.Name(0)).size(), 100u);
  WriteNumbered(*r, 101, 200);
  r->Flush();
  EXPECT_EQ(r->Idx(), 2);
  ASSERT_EQ(Lines(f.Name(2)).size(), 1u);
  EXPECT_TRUE(Lines(f.Name(2))[0].ends_with("line 200"));
}

TEST(RotateLogger, FailedSwitchIsRetriedByThePresenceCheck) {
  Fixture f;
  auto r = f.Open(100);
  ASSERT_EQ(::mkdir(f.Name(1).c_str(), 0755), 0);
  WriteNumbered(*r, 1, 100);
  r->Flush();
  ASSERT_EQ(::rmdir(f.Name(1).c_str()), 0);  // index 1 can be opened now
  WriteNumbered(*r, 101, 101);
  r->Flush();
  EXPECT_EQ(r->FileName(), f.Name(1));
  ASSERT_EQ(Lines(f.Name(1)).size(), 1u);
  EXPECT_TRUE(Lines(f.Name(1))[0].ends_with("line 101"));
}

TEST(RotateLogger, DeletedFileIsRecreatedOnTheNextLineThatIsNotASizeCheck) {
  for (bool eachLine : {false, true}) {
    SCOPED_TRACE(eachLine ? "check each line" : "check per batch");
    Fixture f;
    auto r = f.Open(kBig, {.checkEachLine = eachLine});
    WriteNumbered(*r, 1, 98);
    r->Flush();
    ASSERT_EQ(::unlink(f.Name(0).c_str()), 0);

    WriteNumbered(*r, 99, 99);  // presence check: recreated
    r->Flush();
    ASSERT_EQ(Lines(f.Name(0)).size(), 1u);
    EXPECT_TRUE(Lines(f.Name(0))[0].ends_with("line 99"));

    ASSERT_EQ(::unlink(f.Name(0).c_str()), 0);
    WriteNumbered(*r, 100, 100);  // size check only: lost with the deleted file
    r->Flush();
    EXPECT_FALSE(testing::IsFile(f.Name(0)));
    WriteNumbered(*r, 101, 150);
    r->Flush();
    const auto lines = Lines(f.Name(0));
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_TRUE(lines.front().ends_with("line 101"));
    EXPECT_EQ(r->FileName(), f.Name(0));
  }
}

TEST(RotateLogger, NewDayStartsAFileWithTheSameIndex) {
  Fixture f;
  auto r = f.Open(200);
  WriteNumbered(*r, 1, 120);  // lines 100..120 go to index 1
  r->Flush();
  ASSERT_EQ(r->Idx(), 1);
  const std::string yesterday = f.Name(1);

  f.clock.Advance(24h);
  WriteNumbered(*r, 121, 130);
  r->Flush();
  const std::string today = f.Name(1);
  ASSERT_NE(today, yesterday);
  EXPECT_EQ(r->FileName(), today);
  EXPECT_EQ(Lines(yesterday).size(), 21u);
  const auto lines = Lines(today);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_TRUE(lines.front().ends_with("line 121"));
}

TEST(RotateLogger, LinesBelowTheLevelAreCountedButNotWritten) {
  Fixture f;
  auto r = f.Open(100);
  r->SetLevel(4);
  WriteNumbered(*r, 1, 10, "error");
  for (int i = 11; i <= 99; ++i) ASSERT_TRUE(r->Write(3, "warn " + std::to_string(i)));
  EXPECT_EQ(r->Count(), 99u);
  WriteNumbered(*r, 100, 100, "error");  // the 100th counted line checks the size
  r->Flush();
  EXPECT_EQ(Lines(f.Name(0)).size(), 10u);
  ASSERT_EQ(Lines(f.Name(1)).size(), 1u);
  EXPECT_TRUE(Lines(f.Name(1))[0].ends_with("[ERROR]error 100"));
}

TEST(RotateLogger, ConcurrentWritersLoseNothingAndKeepLinesWhole) {
  Fixture f;
  auto r = f.Open(kBig);
  constexpr int kThreads = 4, kEach = 5000;  // far more than the queue holds
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { WriteNumbered(*r, 1, kEach, "t" + std::to_string(t)); });
  }
  for (auto& t : threads) t.join();
  r->Flush();
  const auto lines = Lines(f.Name(0));
  ASSERT_EQ(lines.size(), size_t{kThreads} * kEach);
  std::vector<int> next(kThreads, 1);
  for (const auto& l : lines) {
    const auto tag = l.find("[ERROR]t");
    ASSERT_NE(tag, std::string::npos) << l;
    const int t = l[tag + 8] - '0';
    ASSERT_EQ(l.substr(tag + 10), std::to_string(next[t])) << "order within a thread";
    ++next[t];
  }
}

TEST(RotateLogger, CloseWritesTheQueueAndRefusesLaterLines) {
  Fixture f;
  auto r = f.Open(kBig);
  WriteNumbered(*r, 1, 3000);
  r->Close();
  EXPECT_EQ(Lines(f.Name(0)).size(), 3000u);
  EXPECT_FALSE(r->Write(4, "late"));
  EXPECT_EQ(r->Count(), 3000u);
  r->Close();  // a second close is harmless
}

}  // namespace
}  // namespace agent::log
