// Send queue and batcher: batching by size and by timer, overflow, a send that hangs while
// samples keep coming, retries, back-off windows, and the hand-off to the spool.
#include "cache/receive_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/duration.h"
#include "base/loop.h"
#include "base/work_pool.h"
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
  // One batch of one sample sent at once (inline).
  void sendOne(ReceiveData& rd, int i = 0) {
    ASSERT_TRUE(rd.Put(Sample(i)));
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
  void step(std::chrono::nanoseconds d) {
    clock.Advance(d);
    loop.RunDue();
  }

  DeliveryEnv env() { return TestEnv(clock, sender, counters, gauges); }

  TempDir dir;
  base::SimClock clock;
  base::ManualLoop loop{clock};
  base::InlineExecutor inline_;
  FakeSender sender;
  DeliveryCounters counters;
  metrics::GaugeSet gauges;
  Spool spool{env()};
};

TEST_F(ReceiveDataTest, FullBatchSendsAtOnceAndTheTimerSendsTheRest) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 3; });
  ReceiveData rd(100, spool, inline_, env());
  rd.PackageDataTimer(5, loop);
  loop.RunDue();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  ASSERT_EQ(sender.CallCount(false), 1u);  // no tick needed
  EXPECT_EQ(sender.Calls(false)[0], Samples(3));
  EXPECT_EQ(rd.BatchSize(), 0u);

  // Two samples wait for the timer's tick.
  bool taken = false;
  rd.Offer(Samples(2, 3), [&] { taken = true; });
  EXPECT_TRUE(taken);
  EXPECT_EQ(rd.BatchSize(), 2u);
  step(std::chrono::seconds(4));
  EXPECT_EQ(sender.CallCount(false), 1u);
  step(std::chrono::seconds(1));
  ASSERT_EQ(sender.CallCount(false), 2u);
  EXPECT_EQ(sender.Calls(false)[1], Samples(2, 3));
  EXPECT_EQ(rd.BatchSize(), 0u);

  // A tick that finds the batch empty sends nothing.
  step(std::chrono::seconds(5));
  EXPECT_EQ(sender.CallCount(false), 2u);
  EXPECT_EQ(rd.Sends(), 2u);
}

TEST_F(ReceiveDataTest, BatchTimerKeepsTickingWhenTheWallClockIsSetBack) {
  ReceiveData rd(100, spool, inline_, env());
  rd.PackageDataTimer(5, loop);
  loop.RunDue();
  ASSERT_TRUE(rd.Put(Sample(0)));
  clock.StepWall(-std::chrono::hours(1));
  step(std::chrono::seconds(5));
  ASSERT_EQ(sender.CallCount(false), 1u);
  ASSERT_TRUE(rd.Put(Sample(1)));
  step(std::chrono::seconds(5));
  EXPECT_EQ(sender.CallCount(false), 2u);
}

// Below one second the period is a minute; a period as large as a configuration may hold is
// capped at ten years, and neither wraps nor spins.
TEST_F(ReceiveDataTest, BatchTimerPeriods) {
  const struct {
    int64_t configured;
    int64_t seconds;
  } cases[] = {
      {0, 60},
      {-3, 60},
      {1, 1},
      {7, 7},
      {int64_t{1} << 31, base::kMaxSeconds},
      {int64_t{18'446'744'074}, base::kMaxSeconds},
      {int64_t{1} << 55, base::kMaxSeconds},
      {INT64_MAX, base::kMaxSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    ReceiveData rd(100, spool, inline_, env());
    rd.PackageDataTimer(c.configured, loop);
    loop.RunDue();
    ASSERT_TRUE(rd.Put(Sample(0)));
    const size_t before = sender.CallCount(false);
    step(std::chrono::seconds(c.seconds - 1));
    EXPECT_EQ(sender.CallCount(false), before);
    step(std::chrono::seconds(1));
    EXPECT_EQ(sender.CallCount(false), before + 1);
  }
}

TEST_F(ReceiveDataTest, SamplesPutBeforeTheStartPauseEndsWaitInTheQueue) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 2; });
  DeliveryEnv e = env();
  e.rand = [](int64_t n) { return n - 1; };  // the longest start pause: 9 s
  ReceiveData rd(100, spool, inline_, e);
  rd.StoreMetricValue(loop);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  rd.sendData();  // nothing in the batch yet
  step(std::chrono::seconds(8));
  EXPECT_EQ(rd.QueueSize(), 3u);
  EXPECT_EQ(sender.CallCount(false), 0u);
  step(std::chrono::seconds(1));
  EXPECT_EQ(sender.Calls(false), Batches{Samples(2)});
  EXPECT_EQ(rd.QueueSize(), 0u);
  EXPECT_EQ(rd.BatchSize(), 1u);
}

TEST_F(ReceiveDataTest, ZeroQueueLengthDropsEveryRecordAndCountsThem) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 1; });
  metrics::Registry registry;
  ASSERT_TRUE(gauges.Register(registry).ok());
  ReceiveData rd(0, spool, inline_, env());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  bool taken = false;
  rd.Offer(Samples(2), [&] { taken = true; });
  EXPECT_TRUE(taken);
  EXPECT_EQ(rd.Dropped(), 5u);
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

// A send that hangs upstream, on a real pool: the passes keep handing over samples without
// waiting, the queue takes what fits, the rest waits with its continuation, and a second send
// never starts beside the first.
class HungSendTest : public ReceiveDataTest {
 protected:
  void SetUp() override {
    UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Package.Size = 2; });
    sender.ok = [this](bool, int, int) {
      const int now = ++inFlight;
      int seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
      released.wait();
      --inFlight;
      return true;
    };
  }
  void release() {
    if (!isReleased.exchange(true)) gate.set_value();
  }
  // Lets the hung send end and stops a waiting caller when a test leaves early, before the
  // queue or a caller's thread is waited for.
  struct ReleaseOnExit {
    HungSendTest* t;
    std::stop_source* stop = nullptr;
    ~ReleaseOnExit() {
      if (stop != nullptr) stop->request_stop();
      t->release();
    }
  };
  // Runs fn on another thread and tells whether it returned within a generous bound (if not,
  // the send is let go so that fn can end).
  bool returnsSoon(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    release();
    return false;
  }
  // Every sample the sender accepted, in order.
  std::vector<define::MetricValue> delivered() const {
    std::vector<define::MetricValue> all;
    for (const auto& b : sender.Delivered(false)) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  std::atomic<bool> isReleased{false};
  std::atomic<int> inFlight{0}, maxInFlight{0};
  base::WorkPool pool{"test-send", 3, std::chrono::milliseconds(100)};
};

TEST_F(HungSendTest, OffersNeverWaitAndWhatDidNotFitIsPutOnceRoomComes) {
  ReceiveData rd(3, spool, pool, env());
  ReleaseOnExit guard{this};
  rd.PackageDataTimer(5, loop);
  loop.RunDue();
  std::atomic<int> takenA{0}, takenB{0}, takenC{0};
  ASSERT_TRUE(returnsSoon([&] {
    rd.Offer(Samples(2, 0), [&] { ++takenA; });  // a full batch: its send hangs
  }));
  ASSERT_TRUE(Eventually([&] { return inFlight.load() == 1; }));
  ASSERT_TRUE(returnsSoon([&] {
    rd.Offer(Samples(2, 2), [&] { ++takenB; });  // fits in the queue
    rd.Offer(Samples(3, 4), [&] { ++takenC; });  // one fits, two wait
  }));
  EXPECT_EQ(takenA.load(), 1);
  EXPECT_EQ(takenB.load(), 1);
  EXPECT_EQ(takenC.load(), 0);
  EXPECT_EQ(rd.QueueSize(), 3u);
  // A tick meanwhile waits for the send under way instead of starting another.
  step(std::chrono::seconds(5));
  EXPECT_EQ(rd.Sends(), 1u);

  release();
  ASSERT_TRUE(Eventually([&] { return takenC.load() == 1; }));
  // The queue's samples went on in full batches, the waiting ones behind them, and the tick
  // that came during the hang sent the last, partial batch.
  ASSERT_TRUE(Eventually([&] { return delivered().size() == 7u; }));
  EXPECT_EQ(delivered(), Samples(7));
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(rd.Dropped(), 0u);
  EXPECT_EQ(takenC.load(), 1);
  EXPECT_TRUE(Eventually([&] { return rd.BatchSize() == 0u && rd.QueueSize() == 0u; }));
}

TEST_F(HungSendTest, BlockingPutWaitsForRoomAndGivesUpOnStop) {
  ReceiveData rd(1, spool, pool, env());
  std::stop_source stop;
  std::vector<define::MetricValue> items = Samples(3, 2), more = Samples(2, 10);
  std::future<size_t> put, second;
  ReleaseOnExit guard{this, &stop};
  ASSERT_TRUE(rd.Put(Sample(0)));
  ASSERT_TRUE(rd.Put(Sample(1)));  // a full batch: its send hangs
  ASSERT_TRUE(Eventually([&] { return inFlight.load() == 1; }));

  put = std::async(std::launch::async, [&] { return rd.PutAll(items, stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return rd.QueueSize() == 1u; }));
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(put.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(put.get(), 1u);  // the queue took one; the rest were not put

  // Another caller waits for room and gets it once the send ends.
  second = std::async(std::launch::async, [&] { return rd.PutAll(more); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), 2u);
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(ReceiveDataTest, RetryThenSuccessCountsOneOfEach) {
  sender.ok = [](bool, int attempt, int) { return attempt == 1; };
  ReceiveData rd(100, spool, inline_, env());
  sendOne(rd);
  EXPECT_EQ(counters.TransferRetryNum.load(), 1);
  EXPECT_EQ(rd.Plain.FailedCount.load(), 1);
  EXPECT_EQ(rd.Plain.SuccessCount.load(), 1);
  EXPECT_EQ(sender.CallCount(false), 2u);
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST_F(ReceiveDataTest, ThreeFailuresSpoolOnlyWhenResendIsEnabled) {
  sender.ok = [](bool, int, int) { return false; };
  ReceiveData rd(100, spool, inline_, env());
  sendOne(rd, 7);
  EXPECT_EQ(sender.CallCount(false), 3u);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);

  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Resender.Enabled = false; });
  sendOne(rd, 8);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);
}

TEST_F(ReceiveDataTest, QueuesOfOneProcessSpoolToTheirOwnDirectories) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Transfer.Gray = "/ns/gray"; });
  sender.ok = [](bool, int, int) { return false; };
  DeliveryEnv a = env(), b = env();
  a.dataDir = dir / "a";
  a.dataDirGray = dir / "a-gray";
  b.dataDir = dir / "b";
  b.dataDirGray = dir / "b-gray";
  Spool spoolA(a), spoolB(b);
  ReceiveData ra(100, spoolA, inline_, a), rb(100, spoolB, inline_, b);
  sendOne(ra, 1);
  sendOne(rb, 2);
  sendOne(rb, 3);
  EXPECT_EQ(spooledLines(dir / "a"), 1u);
  EXPECT_EQ(spooledLines(dir / "a-gray"), 1u);
  EXPECT_EQ(spooledLines(dir / "b"), 2u);
  EXPECT_EQ(spooledLines(dir / "b-gray"), 2u);
  EXPECT_FALSE(fs::exists(dir / "plain")) << "the configured directories stay unused";
  EXPECT_FALSE(fs::exists(dir / "gray"));
}

TEST_F(ReceiveDataTest, RefusedBatchIsNotRetriedButSpooled) {
  sender.ok = [](bool, int, int) { return false; };
  sender.failure = grpc::SendOutcome::kPermanent;
  ReceiveData rd(100, spool, inline_, env());
  sendOne(rd, 3);
  EXPECT_EQ(sender.CallCount(false), 1u);  // the same answer would come again
  EXPECT_EQ(counters.TransferRetryNum.load(), 0);
  EXPECT_EQ(rd.Plain.FailedCount.load(), 1);
  EXPECT_EQ(spooledLines(dir / "plain"), 1u);
}

TEST_F(ReceiveDataTest, FirstEvaluationAtTenthSend) {
  sender.ok = [](bool, int, int) { return false; };
  ReceiveData rd(100, spool, inline_, env());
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
  ReceiveData rd(100, spool, inline_, env());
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
  ReceiveData rd(100, spool, inline_, env());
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
  ReceiveData rd(100, spool, inline_, env());
  for (int i = 0; i < 10; ++i) sendOne(rd, i);
  EXPECT_EQ(sender.CallCount(true), 0u);
  EXPECT_EQ(rd.Gray.FailedCount.load(), 0);
  EXPECT_EQ(rd.Gray.SleepTime.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "gray"));
}

TEST_F(ReceiveDataTest, GrayPathSendsTheSameBatchAndSpoolsItsOwnFailures) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Transfer.Gray = "/ns/gray"; });
  sender.ok = [](bool gray, int, int) { return !gray; };
  ReceiveData rd(100, spool, inline_, env());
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
