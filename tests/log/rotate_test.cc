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

TEST(RotateLogger, FilesAreReadableByTheGroupOnlyAndDirectoriesByAll) {
  Fixture f;
  auto r = NewRotateLogger(f.dir / "a/b", "agent", ".log", kBig, f.clock);
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  for (const std::string d : {"a", "a/b"}) {
    ASSERT_EQ(::stat((f.dir / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  ASSERT_EQ(::stat(r.value()->FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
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

// Lines of very different lengths, written one by one and in large batches: every file stays
// within the size unless it holds one line alone, nothing is lost and the order is kept.
TEST(RotateLogger, NoFileExceedsTheSizeByMoreThanOneLine) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    Fixture f;
    constexpr int64_t kSize = 1000;
    auto r = f.Open(kSize);
    std::vector<std::string> sent;
    for (int i = 0; i < 120; ++i) {
      // Mostly short lines, some near the size, and now and then one far past it.
      const size_t len = i % 17 == 5 ? 5000 : i % 5 == 0 ? 900 : 10 + 37 * (i % 7);
      sent.push_back(std::to_string(i) + " " + std::string(len, 'a' + i % 26));
      ASSERT_TRUE(r->Write(4, sent.back()));
      if (!batched) r->Flush();
    }
    r->Flush();
    std::vector<std::string> got;
    for (int64_t idx = 0; idx <= r->Idx(); ++idx) {
      const std::string text = testsupport::ReadFile(f.Name(idx));
      const auto lines = Lines(f.Name(idx));
      ASSERT_FALSE(lines.empty()) << idx;
      if (static_cast<int64_t>(text.size()) > kSize) {
        EXPECT_EQ(lines.size(), 1u) << "file " << idx << " passes the size with " << lines.size()
                                    << " lines, " << text.size() << " bytes";
      }
      for (const auto& l : lines) got.push_back(l.substr(l.find("[ERROR]") + 7));
    }
    EXPECT_EQ(got, sent);
    EXPECT_GT(r->Idx(), 10);
  }
}

TEST(RotateLogger, AnExistingFileCountsWithTheBytesItHolds) {
  Fixture f;
  MakeFile(f.Name(0), 390, 1000);  // appended to after a restart: the limit is 400
  auto r = f.Open(400);
  ASSERT_EQ(r->Idx(), 0);
  WriteNumbered(*r, 1, 1);
  r->Flush();
  EXPECT_EQ(r->Idx(), 1);
  EXPECT_EQ(Lines(f.Name(1)).size(), 1u);
}

TEST(RotateLogger, SizeUnderTheLimitKeepsTheFile) {
  Fixture f;
  auto r = f.Open(1 << 20);
  WriteNumbered(*r, 1, 300);
  r->Flush();
  EXPECT_EQ(r->Idx(), 0);
  EXPECT_EQ(Lines(f.Name(0)).size(), 300u);
}

// A switch that cannot open the next file keeps writing to the old one without taking further
// indexes; the presence check of a later batch opens the next file once it can.
TEST(RotateLogger, FailedSwitchKeepsTheOldFileUntilTheNextNameCanBeOpened) {
  Fixture f;
  auto r = f.Open(100);                            // about two lines
  ASSERT_EQ(::mkdir(f.Name(1).c_str(), 0755), 0);  // index 1 cannot be opened as a file
  WriteNumbered(*r, 1, 10);
  r->Flush();
  EXPECT_EQ(Lines(f.Name(0)).size(), 10u);
  EXPECT_EQ(r->Idx(), 1);
  EXPECT_EQ(r->FileName(), f.Name(0));

  ASSERT_EQ(::rmdir(f.Name(1).c_str()), 0);  // index 1 can be opened now
  WriteNumbered(*r, 11, 11);
  r->Flush();
  EXPECT_EQ(r->FileName(), f.Name(1));
  ASSERT_EQ(Lines(f.Name(1)).size(), 1u);
  EXPECT_TRUE(Lines(f.Name(1))[0].ends_with("line 11"));
}

TEST(RotateLogger, DeletedFileIsRecreatedByTheNextBatch) {
  for (bool eachLine : {false, true}) {
    SCOPED_TRACE(eachLine ? "check each line" : "check per batch");
    Fixture f;
    auto r = f.Open(kBig, {.checkEachLine = eachLine});
    WriteNumbered(*r, 1, 98);
    r->Flush();
    ASSERT_EQ(::unlink(f.Name(0).c_str()), 0);

    WriteNumbered(*r, 99, 150);
    r->Flush();
    const auto lines = Lines(f.Name(0));
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_TRUE(lines.front().ends_with("line 99"));
    EXPECT_EQ(r->FileName(), f.Name(0));
  }
}

TEST(RotateLogger, NewDayStartsAFileWithTheSameIndex) {
  Fixture f;
  auto r = f.Open(1000);
  ASSERT_TRUE(r->Write(4, std::string(1500, 'x')));  // alone in index 0
  WriteNumbered(*r, 1, 5);                           // index 1
  r->Flush();
  ASSERT_EQ(r->Idx(), 1);
  const std::string yesterday = f.Name(1);

  f.clock.Advance(24h);
  WriteNumbered(*r, 6, 15);
  r->Flush();
  const std::string today = f.Name(1);
  ASSERT_NE(today, yesterday);
  EXPECT_EQ(r->FileName(), today);
  EXPECT_EQ(Lines(yesterday).size(), 5u);
  const auto lines = Lines(today);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_TRUE(lines.front().ends_with("line 6"));
}

TEST(RotateLogger, LinesBelowTheLevelAreCountedButNotWritten) {
  Fixture f;
  auto r = f.Open(100);
  r->SetLevel(4);
  ASSERT_TRUE(r->Write(4, std::string(200, 'e')));  // alone past the size
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(r->Write(3, "warn " + std::to_string(i)));
  r->Flush();
  EXPECT_EQ(r->Count(), 100u);
  EXPECT_EQ(r->Idx(), 0) << "lines not written take no room";
  WriteNumbered(*r, 1, 1, "error");
  r->Flush();
  EXPECT_EQ(Lines(f.Name(0)).size(), 1u);
  ASSERT_EQ(Lines(f.Name(1)).size(), 1u);
  EXPECT_TRUE(Lines(f.Name(1))[0].ends_with("[ERROR]error 1"));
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
