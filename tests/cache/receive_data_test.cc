// Send queue and batcher: batching by size and by timer, overflow, retries, back-off windows,
// and the hand-off to the spool.
#include "cache/receive_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/duration.h"
#include "cache/delivery_counters.h"
#include "fake_sender.h"
#include "metrics/registry.h"

namespace agent::cache {
namespace {
using namespace testing;
namespace fs = std::filesystem;

class ReceiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override { UseConfig(dir / "plain", dir / "gray"); }
  // One batch of one sample sent directly (no consumer task).
  void sendOne(ReceiveData& rd, int i = 0) {
    rd.appendData(Sample(i));
    rd.sendData();
  }
  size_t spooledLines(const std::string& d) {
    size_t n = 0;
    if (!fs::exists(d)) return 0;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string s = ReadFile(e.path());
      n += std::count(s.begin(), s.end(), '\n');
    }
    return n;
  }

  DeliveryEnv env() { return TestEnv(clock, sender, counters, gauges); }

  TempDir dir;
  base::SimClock clock;
  FakeSender sender;
  DeliveryCounters counters;
  metrics::GaugeSet gauges;
  Spool spool{env()};
};

TEST_F(ReceiveDataTest, BatchesBySizeThenByTimer) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 3; });
  ReceiveData rd(100, spool, env());
  base::TaskGroup tasks;
  rd.StoreMetricValue(100, tasks);
  rd.PackageDataTimer(5, tasks);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the timer is parked on its first tick

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  ASSERT_TRUE(Eventually([&] { return sender.CallCount(false) == 1; }));
  EXPECT_EQ(sender.Calls(false)[0], Samples(3));

  // Two samples wait for the timer's tick.
  ASSERT_TRUE(rd.Put(Sample(3)));
  ASSERT_TRUE(rd.Put(Sample(4)));
  ASSERT_TRUE(Eventually([&] { return rd.BatchSize() == 2; }));
  EXPECT_EQ(sender.CallCount(false), 1u);
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return sender.CallCount(false) == 2; }));
  EXPECT_EQ(sender.Calls(false)[1], Samples(2, 3));
  // The batch is emptied after the send returns, so the sender may see the call first.
  EXPECT_TRUE(Eventually([&] { return rd.BatchSize() == 0; }));
}

TEST_F(ReceiveDataTest, BatchTimerKeepsTickingWhenTheWallClockIsSetBack) {
  ReceiveData rd(100, spool, env());
  base::TaskGroup tasks;
  rd.PackageDataTimer(5, tasks);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rd.appendData(Sample(0));
  clock.StepWall(-std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return sender.CallCount(false) == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rd.appendData(Sample(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return sender.CallCount(false) == 2; }));
}

// A batch timer period as large as a configuration may hold: no tick before ten years, and the
// timer sleeps meanwhile.
TEST_F(ReceiveDataTest, BatchTimerPeriodsOfAnySizeNeitherWrapNorSpin) {
  for (const int64_t configured :
       {int64_t{1} << 31, int64_t{18'446'744'074}, int64_t{1} << 55, INT64_MAX}) {
    SCOPED_TRACE(configured);
    ReceiveData rd(100, spool, env());
    base::TaskGroup tasks;
    rd.PackageDataTimer(configured, tasks);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    rd.appendData(Sample(0));
    const size_t before = sender.CallCount(false);
    clock.Advance(std::chrono::seconds(base::kMaxSeconds - 1));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sender.CallCount(false), before);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Eventually([&] { return sender.CallCount(false) == before + 1; }));
    tasks.StopAll();
  }
}

TEST_F(ReceiveDataTest, ZeroQueueLengthDropsEveryRecordAndCountsThem) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 1; });
  metrics::Registry registry;
  ASSERT_TRUE(gauges.Register(registry).ok());
  ReceiveData rd(0, spool, env());
  base::TaskGroup tasks;
  rd.StoreMetricValue(0, tasks);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  ASSERT_TRUE(Eventually([&] { return rd.Dropped() == 5; }));
  EXPECT_EQ(rd.BatchSize(), 0u);
  EXPECT_EQ(sender.CallCount(false), 0u);
  EXPECT_EQ(counters.QueueDroppedNum.load(), 5);
  const std::string text = registry.Expose();
  EXPECT_NE(text.find("# HELP transfer_queue_dropped samples dropped by the send queue overflow\n"
                      "# TYPE transfer_queue_dropped gauge\n"
                      "transfer_queue_dropped 5\n"),
            std::string::npos)
      << text;
}

TEST_F(ReceiveDataTest, RetryThenSuccessCountsOneOfEach) {
  sender.ok = [](bool, int attempt, int) { return attempt == 1; };
  ReceiveData rd(100, spool, env());
  sendOne(rd);
  EXPECT_EQ(counters.TransferRetryNum.load(), 1);
  EXPECT_EQ(rd.Plain.FailedCount.load(), 1);
  EXPECT_EQ(rd.Plain.SuccessCount.load(), 1);
  EXPECT_EQ(sender.CallCount(false), 2u);
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST_F(ReceiveDataTest, ThreeFailuresSpoolOnlyWhenResendIsEnabled) {
  sender.ok = [](bool, int, int) { return false; };
  ReceiveData rd(100, spool, env());
  sendOne(rd, 7);
  EXPECT_EQ(sender.CallCount(false), 3u);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);

  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Resender.Enabled = false; });
  sendOne(rd, 8);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);
}

TEST_F(ReceiveDataTest, RefusedBatchIsNotRetriedButSpooled) {
  sender.ok = [](bool, int, int) { return false; };
  sender.failure = grpc::SendOutcome::kPermanent;
  ReceiveData rd(100, spool, env());
  sendOne(rd, 3);
  EXPECT_EQ(sender.CallCount(false), 1u);  // the same answer would come again
  EXPECT_EQ(counters.TransferRetryNum.load(), 0);
  EXPECT_EQ(rd.Plain.FailedCount.load(), 1);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);
}

TEST_F(ReceiveDataTest, FirstEvaluationAtTenthSend) {
  sender.ok = [](bool, int, int) { return false; };
  ReceiveData rd(100, spool, env());
  for (int i = 0; i < 9; ++i) sendOne(rd, i);
  EXPECT_EQ(rd.Plain.SleepTime.load(), 0);
  EXPECT_EQ(rd.ReqCount.load(), 9);
  sendOne(rd, 9);
  EXPECT_EQ(rd.Plain.SleepTime.load(), 30);
  EXPECT_EQ(rd.Plain.StartSleepTime.load(), clock.NowUnix());
  EXPECT_EQ(rd.ReqCount.load(), 0);
  EXPECT_EQ(rd.Plain.FailedCount.load(), 0);
}

TEST_F(ReceiveDataTest, WindowSpoolsWithoutSendingAndGrowsUpToFiveMinutes) {
  bool up = false;
  sender.ok = [&](bool, int, int) { return up; };
  ReceiveData rd(100, spool, env());
  // Sends until the tenth send of the period has been evaluated.
  auto period = [&](bool lastSucceeds) {
    up = false;
    while (rd.ReqCount.load() < 9) sendOne(rd);
    up = lastSucceeds;
    sendOne(rd);
    up = false;
  };
  period(false);
  ASSERT_EQ(rd.Plain.SleepTime.load(), 30);

  // Inside the window: spooled, no call, no retry counted, whatever resend.enabled says.
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Resender.Enabled = false; });
  const size_t calls = sender.CallCount(false);
  const int64_t retries = counters.TransferRetryNum.load();
  const size_t lines = spooledLines(dir / "plain");
  clock.Advance(std::chrono::seconds(29));
  sendOne(rd, 100);
  EXPECT_EQ(sender.CallCount(false), calls);
  EXPECT_EQ(counters.TransferRetryNum.load(), retries);
  EXPECT_EQ(spooledLines(dir / "plain"), lines + 1);

  // At 30 s the window has run out and the batch is tried again.
  clock.Advance(std::chrono::seconds(1));
  sendOne(rd, 101);
  EXPECT_EQ(sender.CallCount(false), calls + 3);

  // Each further all-failed period doubles the window, up to 300 s.
  for (int64_t want : {60, 120, 300, 300}) {
    clock.Advance(std::chrono::seconds(rd.Plain.SleepTime.load() + 1));
    period(false);
    EXPECT_EQ(rd.Plain.SleepTime.load(), want);
  }

  // One success in a period closes the window and resets the ladder.
  clock.Advance(std::chrono::seconds(301));
  period(true);
  EXPECT_EQ(rd.Plain.SleepTime.load(), 0);
  EXPECT_EQ(rd.Plain.StartSleepTime.load(), 0);
}

TEST_F(ReceiveDataTest, ConcurrentEvaluationsStepTheLadderOnce) {
  ReceiveData rd(100, spool, env());
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    rd.Plain.StartSleepTime = 0;
    rd.Plain.SleepTime = 0;
    rd.Plain.FailedCount = 5;
    rd.Plain.SuccessCount = 0;
    rd.ReqCount = 10;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        rd.evaluate(clock.NowUnix());
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(rd.Plain.SleepTime.load(), 30) << "round " << round;
    ASSERT_EQ(rd.ReqCount.load(), 0);
  }
}

TEST_F(ReceiveDataTest, GrayPathIdleWhenNotConfigured) {
  sender.ok = [](bool, int, int) { return false; };
  ReceiveData rd(100, spool, env());
  for (int i = 0; i < 10; ++i) sendOne(rd, i);
  EXPECT_EQ(sender.CallCount(true), 0u);
  EXPECT_EQ(rd.Gray.FailedCount.load(), 0);
  EXPECT_EQ(rd.Gray.SleepTime.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "gray"));
}

TEST_F(ReceiveDataTest, GrayPathSendsTheSameBatchAndSpoolsItsOwnFailures) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Transfer.Gray = "/ns/gray"; });
  sender.ok = [](bool gray, int, int) { return !gray; };
  ReceiveData rd(100, spool, env());
  sendOne(rd, 4);
  EXPECT_EQ(sender.Delivered(false), Batches{Samples(1, 4)});
  EXPECT_EQ(sender.Calls(true), (Batches{Samples(1, 4), Samples(1, 4), Samples(1, 4)}));
  EXPECT_EQ(counters.TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(counters.TransferRetryNum.load(), 0);
  EXPECT_EQ(rd.Gray.FailedCount.load(), 3);
  EXPECT_EQ(spooledLines(dir / "gray"), 1u);
  EXPECT_EQ(spooledLines(dir / "plain"), 0u);
}

TEST(PauseUnit, KnobIsHonouredOnlyInRangeAndAlwaysAnnounced) {
  struct Case {
    const char* value;
    int64_t unitMs;
    const char* warning;  // nullptr: no line
  } cases[] = {
      {nullptr, 1000, nullptr},
      {"20", 20,
       "[cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"20\" is set: delivery pauses count in "
       "units of 20 ms instead of seconds"},
      {"1000", 1000,
       "[cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"1000\" is set: delivery pauses count in "
       "units of 1000 ms instead of seconds"},
      {"0", 1000,
       "[cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"0\" is set: not a whole number from 1 "
       "to 1000, ignored; delivery pauses count in seconds"},
      {"5x", 1000,
       "[cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"5x\" is set: not a whole number from 1 "
       "to 1000, ignored; delivery pauses count in seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(PauseUnitFrom(c.value), std::chrono::milliseconds(c.unitMs));
    const auto w = PauseUnitWarning(c.value);
    if (c.warning) {
      EXPECT_EQ(w, std::optional<std::string>(c.warning));
    } else {
      EXPECT_FALSE(w);
    }
  }
}

}  // namespace
}  // namespace agent::cache
