// Resending spool files: eligibility and retention, chunking, undecodable lines, the gray
// resender, and giving up on a file when newer data becomes eligible.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "cache/spool.h"
#include "cache/spool_line.h"
#include "fake_sender.h"
#include "support/counting_executor.h"

namespace agent::cache {
namespace {
using namespace testing;
namespace fs = std::filesystem;

class ResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseConfig(dir / "plain", dir / "gray");  // split 60 s, retention 3600 s
    fs::create_directories(dir / "plain");
    fs::create_directories(dir / "gray");
  }
  // Writes a spool file aged age seconds holding samples [first, first + n).
  std::string spoolFile(const std::string& sub, int64_t age, int n, int first = 0) {
    std::string text;
    for (const auto& v : Samples(n, first)) AppendSpoolLine(text, v);
    const std::string path = dir / (sub + "/" + std::to_string(clock.NowUnix() - age));
    WriteFile(path, text);
    return path;
  }

  TempDir dir;
  base::SimClock clock;
  FakeSender sender;
  DeliveryCounters counters;
  metrics::GaugeSet gauges;
  Spool spool{TestEnv(clock, sender, counters, gauges)};
  Resender plain{spool, dir / "plain", Path::kPlain};
  Resender gray{spool, dir / "gray", Path::kGray};
};

TEST_F(ResendTest, EligibilityAndRetention) {
  const std::string young = spoolFile("plain", 30, 1);
  const std::string writing = spoolFile("plain", 100, 1);
  const std::string ready = spoolFile("plain", 200, 1);
  const std::string expired = spoolFile("plain", 3601, 1);
  WriteFile(dir / "plain/readme", "x");
  spool.ModifyFileState(fs::path(writing).filename(), Lock);

  const int64_t now = clock.NowUnix();
  EXPECT_EQ(spool.getFileNameArr(now, dir / "plain"), std::vector<int64_t>{now - 200});
  EXPECT_FALSE(fs::exists(expired));  // deleted unread
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(dir / "plain/readme"));
  EXPECT_TRUE(spool.getFileNameArr(now, dir / "missing").empty());
}

TEST_F(ResendTest, RoundSendsNewestFirstInChunksAndDeletes) {
  const std::string older = spoolFile("plain", 300, 1, 5000);
  const std::string big = spoolFile("plain", 100, 2500);
  plain.resendRound();
  const auto calls = sender.Calls(false);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], Samples(1000, 0));
  EXPECT_EQ(calls[1], Samples(1000, 1000));
  EXPECT_EQ(calls[2], Samples(500, 2000));
  EXPECT_EQ(calls[3], Samples(1, 5000));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(plain.LatestFileName(), clock.NowUnix() - 100);
}

TEST_F(ResendTest, ARateBoundSpacesTheChunksByTheirSize) {
  // 100 records a second at most: after 1000 records 10 s, after the last 500 another 5 s.
  DeliveryEnv env = TestEnv(clock, sender, counters, gauges);
  env.resendRate = 100;
  Spool bounded(env);
  Resender r(bounded, dir / "plain", Path::kPlain);
  spoolFile("plain", 100, 2500);
  std::mutex mu;
  std::vector<base::Clock::SteadyPoint> at;
  sender.ok = [&](bool, int, int) {
    std::lock_guard lock(mu);
    at.push_back(clock.Steady());
    return true;
  };
  const auto start = clock.Steady();
  std::atomic<bool> done{false};
  std::thread round([&] {
    r.resendRound();
    done = true;
  });
  while (!done) {
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(50)))
      clock.Advance(std::chrono::seconds(1));
  }
  round.join();
  using std::chrono::seconds;
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0] - start, seconds(0));
  EXPECT_EQ(at[1] - start, seconds(10));
  EXPECT_EQ(at[2] - start, seconds(20));
  EXPECT_GE(clock.Steady() - start, seconds(25)) << "the pause after the file's last chunk too";
  EXPECT_EQ(sender.CallCount(false), 3u);
}

TEST_F(ResendTest, UndecodableAndTornLinesAreCountedAndSkipped) {
  const std::string path = dir / ("plain/" + std::to_string(clock.NowUnix() - 100));
  std::string text;
  AppendSpoolLine(text, Sample(1));
  text += "not json\n\n";
  AppendSpoolLine(text, Sample(2));
  text += "{\"Metric\":\"torn";  // a crash in the middle of the last line
  WriteFile(path, text);
  EXPECT_TRUE(plain.ReadThroughBuff(path));
  EXPECT_EQ(counters.UnmarshalFailedNum.load(), 3);
  EXPECT_EQ(sender.Calls(false), (Batches{std::vector<define::MetricValue>{Sample(1), Sample(2)}}));
  EXPECT_FALSE(fs::exists(path));

  // A file of nothing but bad lines goes with one empty delivery.
  WriteFile(path, "x\ny\n");
  EXPECT_TRUE(plain.ReadThroughBuff(path));
  EXPECT_EQ(sender.Calls(false).back(), std::vector<define::MetricValue>{});
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResendTest, LongRecordsAreReadWhole) {
  define::MetricValue v = Sample(1);
  v.Tags = std::string(9000, 't');
  std::string text;
  AppendSpoolLine(text, v);
  const std::string path = dir / ("plain/" + std::to_string(clock.NowUnix() - 100));
  WriteFile(path, text);
  EXPECT_TRUE(plain.ReadThroughBuff(path));
  EXPECT_EQ(sender.Calls(false), Batches{std::vector<define::MetricValue>{v}});
}

TEST_F(ResendTest, GrayResenderUsesTheGrayServiceAndRetryCounter) {
  const std::string path = spoolFile("gray", 100, 3);
  sender.ok = [](bool, int, int call) { return call > 0; };  // first call fails
  gray.resendRound();
  EXPECT_EQ(sender.Delivered(true), Batches{Samples(3)});
  EXPECT_EQ(sender.CallCount(false), 0u);
  EXPECT_EQ(counters.TransferGrayRetryNum.load(), 1);
  EXPECT_EQ(counters.TransferRetryNum.load(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResendTest, PlainDirectoryNamedGraySendsToThePlainService) {
  UseConfig(dir / "graystore", dir / "gray");
  fs::create_directories(dir / "graystore");
  const std::string path = spoolFile("graystore", 100, 2);
  Resender graystore(spool, dir / "graystore", Path::kPlain);
  graystore.resendRound();
  EXPECT_EQ(sender.Delivered(false), Batches{Samples(2)});
  EXPECT_EQ(sender.CallCount(true), 0u);
}

TEST_F(ResendTest, FailingFileIsLeftWhenNewerDataBecomesEligible) {
  const std::string stuck = spoolFile("plain", 200, 2);
  std::atomic<bool> newerWritten = false;
  sender.ok = [&](bool, int, int call) {
    // After a few failed tries a newer file becomes eligible in the plain directory.
    if (call == 6 && !newerWritten) {
      spoolFile("plain", 100, 1, 10);
      newerWritten = true;
    }
    return false;
  };
  plain.resendRound();
  EXPECT_TRUE(newerWritten);
  EXPECT_TRUE(fs::exists(stuck));  // kept for a later round

  // The next round starts with the newest file once the upstream is back.
  sender.ok = [](bool, int, int) { return true; };
  plain.resendRound();
  const auto delivered = sender.Delivered(false);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], Samples(1, 10));
  EXPECT_EQ(delivered[1], Samples(2));
  EXPECT_FALSE(fs::exists(stuck));
}

// Rounds on the loop: the first a second after the start, each next one a second after the
// previous one ended, however long that took.
TEST_F(ResendTest, RoundsRunOneSecondAfterThePreviousEnded) {
  base::ManualLoop loop{clock};
  base::InlineExecutor inline_;
  const std::string first = spoolFile("plain", 100, 2);
  sender.ok = [&](bool, int, int) {
    clock.Advance(std::chrono::seconds(10));  // the call takes a while
    return true;
  };
  Resender r{spool, dir / "plain", Path::kPlain};
  r.FillPointTimer(loop, inline_);
  loop.RunDue();
  clock.Advance(std::chrono::milliseconds(999));
  loop.RunDue();
  EXPECT_EQ(sender.CallCount(false), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  loop.RunDue();  // the round ends ten seconds later
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(sender.Delivered(false), Batches{Samples(2)});

  const std::string second = spoolFile("plain", 100, 1, 7);
  clock.Advance(std::chrono::milliseconds(999));
  loop.RunDue();
  EXPECT_TRUE(fs::exists(second));
  clock.Advance(std::chrono::milliseconds(1));
  loop.RunDue();
  EXPECT_FALSE(fs::exists(second));
}

// An empty directory is not looked at every second: the loop skips the round until a batch is
// spooled (then the next round looks) or a minute has passed (a file put there by hand).
TEST_F(ResendTest, AnEmptyDirectoryIsLookedAtAgainOnlyAfterAStoreOrAMinute) {
  base::ManualLoop loop{clock};
  testsupport::CountingExecutor pool;
  Resender r{spool, dir / "plain", Path::kPlain};
  r.FillPointTimer(loop, pool);
  auto seconds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(std::chrono::seconds(1));
      loop.RunDue();
    }
  };
  loop.RunDue();
  seconds(1);
  EXPECT_EQ(pool.jobs, 1);  // the first look: empty
  seconds(30);
  EXPECT_EQ(pool.jobs, 1);

  spool.startToStore(dir / "plain", Samples(2));
  seconds(1);
  EXPECT_EQ(pool.jobs, 2);  // a file now, too young to send: looked at every second
  seconds(3);
  EXPECT_EQ(pool.jobs, 5);
  fs::remove_all(dir / "plain");
  fs::create_directories(dir / "plain");
  seconds(1);  // empty again
  const int looks = pool.jobs;
  const std::string byHand = spoolFile("plain", 100, 1);
  seconds(30);
  EXPECT_EQ(pool.jobs, looks);
  EXPECT_TRUE(fs::exists(byHand));
  seconds(31);
  EXPECT_FALSE(fs::exists(byHand));  // found within the minute, and sent
  EXPECT_EQ(sender.Delivered(false), Batches{Samples(1)});
}

TEST_F(ResendTest, GrayOutageGivesUpOnAChunkWhenNewerGrayDataIsEligible) {
  const std::string stuck = spoolFile("gray", 200, 2);
  sender.ok = [&](bool isGray, int, int call) {
    // The gray service is down; meanwhile the batcher spools newer gray data. Nothing changes in
    // the plain directory.
    if (isGray && call == 6) spoolFile("gray", 100, 1, 10);
    return !isGray || call > 30;  // a bound, so that a resender that never gives up ends too
  };
  gray.resendRound();
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(sender.CallCount(true), 9u);  // the try under way ends, then the round
  EXPECT_EQ(sender.CallCount(false), 0u);
}

TEST_F(ResendTest, ChunkOfAFilePastRetentionIsNoLongerRetried) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Resender.RetentionTime = 300; });
  const std::string stuck = spoolFile("gray", 200, 2);
  sender.ok = [&](bool, int, int call) {
    clock.Advance(std::chrono::seconds(40));  // each try takes a while
    return call > 30;  // a bound, so that a resender that never gives up ends too
  };
  gray.resendRound();
  EXPECT_FALSE(fs::exists(stuck));  // deleted by the retention rule while it was retried
  EXPECT_EQ(sender.CallCount(true), 3u);
  EXPECT_TRUE(sender.Delivered(true).empty());
}

TEST_F(ResendTest, FileWrittenWhileItIsResentIsKept) {
  const std::string path = spoolFile("plain", 100, 2);
  const std::string name = fs::path(path).filename();
  // A batch appended while the file's records are on their way.
  sender.ok = [&](bool, int, int call) {
    if (call == 0) spool.StoreThroughBuff(path, Samples(1, 50));
    return true;
  };
  EXPECT_FALSE(plain.ReadThroughBuff(path));
  EXPECT_EQ(sender.Delivered(false), Batches{Samples(2)});
  ASSERT_TRUE(fs::exists(path));

  // A writer in the middle of an append when the resender is done.
  sender.ok = [&](bool, int, int call) {
    if (call == 1) spool.ModifyFileState(name, Lock);
    return true;
  };
  EXPECT_FALSE(plain.ReadThroughBuff(path));
  ASSERT_TRUE(fs::exists(path));
  spool.ModifyFileState(name, UnLock);

  // Nothing changes under the next try: the file goes, with every record delivered.
  sender.ok = [](bool, int, int) { return true; };
  EXPECT_TRUE(plain.ReadThroughBuff(path));
  EXPECT_FALSE(fs::exists(path));
  std::vector<define::MetricValue> all = Samples(2);
  all.push_back(Sample(50));
  EXPECT_EQ(sender.Delivered(false).back(), all);
}

TEST_F(ResendTest, FileThatCannotBeDeletedIsAFailureAndAVanishedFileIsNot) {
  LogCapture log;
  const std::string path = spoolFile("plain", 100, 1);
  // The file is replaced by a directory with something in it: it cannot be removed.
  sender.ok = [&](bool, int, int) {
    fs::remove(path);
    fs::create_directories(path + "/inside");
    return true;
  };
  EXPECT_FALSE(plain.ReadThroughBuff(path));
  EXPECT_TRUE(log.Has("[cache][ReadThroughBuff]  remove file err: " + path)) << log.Text();
  fs::remove_all(path);

  // Removed by someone else meanwhile: nothing left to delete, and no error about it.
  spoolFile("plain", 100, 1);
  sender.ok = [&](bool, int, int) {
    fs::remove(path);
    return true;
  };
  EXPECT_TRUE(plain.ReadThroughBuff(path));
  EXPECT_EQ(log.Text().find("Success"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace agent::cache
