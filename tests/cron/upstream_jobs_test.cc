// The periodic upstream jobs on a simulated clock, with calls the tests answer: the alive
// signal's count, period, reset and log lines; the rule refresh keeping its rules on an empty
// answer and on a failure; the version report retried every second until it is accepted.
#include "cron/upstream_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace agent::cron {
namespace {

using namespace std::chrono_literals;

void useConfig(int64_t aliveInterval) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.0.0.7";
  cfg->Heartbeat.AliveInterval = aliveInterval;
  config::Publish(cfg);
}

// What the fake heartbeat server was asked, and what it answers next.
template <typename Reply>
class Calls {
 public:
  // Answers in order; the last answer repeats.
  explicit Calls(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  Reply Answer(std::string asked) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(asked));
    Reply r = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return r;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool WaitFor(size_t n) const {
    return testsupport::WaitUntil([&] { return asked().size() >= n; }, 5s, 1ms);
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::deque<Reply> replies_;
  std::vector<std::string> asked_;
};

using AliveReply = base::Result<::tolvik3::HeartbeatAliveResponse>;

AliveCall echo(Calls<bool>& calls, base::Clock& clock) {
  return [&calls, &clock](int64_t count, const std::string& ip) -> AliveReply {
    if (!calls.Answer(ip + " " + std::to_string(count))) return base::Status::Error("hbs down");
    ::tolvik3::HeartbeatAliveResponse r;
    r.set_count(count);
    r.set_timestamp(clock.NowUnix());
    return r;
  };
}

TEST(UpdateHeartbeatAlive, OneSignalPerPeriodWithARisingCount) {
  useConfig(0);  // 60 s
  base::SimClock clock;
  Calls<bool> calls({true, false, true});
  base::TaskGroup tasks;
  const std::string logged = testing::LoggedBy([&] {
    UpdateHeartbeatAlive(tasks, echo(calls, clock), clock);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(59s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(calls.asked().empty());
    for (size_t n = 1; n <= 3; ++n) {
      clock.Advance(1s);
      ASSERT_TRUE(calls.WaitFor(n));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(59s);
    }
    tasks.StopAll();
  });
  EXPECT_EQ(calls.asked(), (std::vector<std::string>{"10.0.0.7 1", "10.0.0.7 2", "10.0.0.7 3"}));
  EXPECT_NE(logged.find("[INFO][cron][UpdateHeartbeatAlive] Count 1 alive signal got response, "
                        "timestamp: 1700000060, duration:60000000000\n"),
            std::string::npos)
      << logged;
  // A failure is logged and changes neither the count nor the timing.
  EXPECT_NE(logged.find("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed in "
                        "count 2: hbs down\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Count 3 alive signal got response, timestamp: 1700000180,"),
            std::string::npos);
}

// Alive periods as large as a configuration may hold: the first signal comes one period (below
// 1: 60 s; above ten years: ten years) after the start, never earlier, and the task sleeps.
TEST(UpdateHeartbeatAlive, PeriodsOfAnySizeNeitherWrapNorSpin) {
  const int64_t tenYears = base::kMaxSeconds;
  const struct {
    int64_t configured, period;
  } cases[] = {{0, 60},
               {1, 1},
               {int64_t{1} << 31, tenYears},
               {9'223'372'036, tenYears},
               {18'446'744'074, tenYears},
               {int64_t{1} << 55, tenYears},
               {INT64_MAX, tenYears}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    useConfig(c.configured);
    base::SimClock clock;
    Calls<bool> calls({true});
    base::TaskGroup tasks;
    UpdateHeartbeatAlive(tasks, echo(calls, clock), clock);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(c.period - 1));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(calls.asked().empty());
    clock.Advance(1s);
    EXPECT_TRUE(calls.WaitFor(1));
    tasks.StopAll();
  }
}

// A clock whose waits pass at once.
class InstantClock final : public base::Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::seconds(1'700'000'000)); }
  SteadyPoint Steady() const override { return SteadyPoint(); }
  bool SleepFor(Duration, std::stop_token stop) override { return !stop.stop_requested(); }
};

TEST(AliveSignal, CountGoesBackToZeroAfterAYearOfSignals) {
  useConfig(60);
  InstantClock clock;
  Calls<bool> calls({true});
  AliveSignal alive(echo(calls, clock), 60s, kAliveCountReset - 1);
  std::string logged = testing::LoggedBy([&] { ASSERT_TRUE(alive.Round(clock, {})); });
  EXPECT_EQ(alive.count(), 518'400);
  EXPECT_EQ(logged.find("reset aliveCount"), std::string::npos);
  logged = testing::LoggedBy([&] {
    ASSERT_TRUE(alive.Round(clock, {}));
    ASSERT_TRUE(alive.Round(clock, {}));
  });
  EXPECT_NE(logged.find("[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one "
                        "year,reset aliveCount = 0!\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(calls.asked(),
            (std::vector<std::string>{"10.0.0.7 518400", "10.0.0.7 1", "10.0.0.7 2"}));
}

using KlogReply = base::Result<::tolvik3::KernelLogConfResponse>;

KlogReply ruleAnswer(const std::vector<std::string>& names, const std::string& session) {
  ::tolvik3::KernelLogConfResponse r;
  for (const auto& n : names) r.add_klogconfs()->set_name(n);
  r.set_sessionid(session);
  return r;
}

TEST(UpdateKlogConf, KeepsTheRulesOnAnEmptyAnswerAndOnAFailure) {
  useConfig(60);
  base::SimClock clock;
  sys::KlogConfCache cache;
  cache.SetInited(true);  // cleared by the start
  Calls<KlogReply> calls({base::Status::Error("hbs down"), ruleAnswer({"oom", "panic"}, "s2"),
                          ruleAnswer({}, "s3"), base::Status::Error("hbs down again"),
                          ruleAnswer({"bug"}, "s5")});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : cache.GetItems()->items()) out.push_back(r.Name);
    return out;
  };
  base::TaskGroup tasks;
  const std::string logged = testing::LoggedBy([&] {
    UpdateKlogConf(
        cache, tasks, [&](const std::string& ip) { return calls.Answer(ip); }, clock);
    ASSERT_TRUE(calls.WaitFor(1));  // at once
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(cache.Inited());
    EXPECT_TRUE(names().empty());

    clock.Advance(299s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(calls.asked().size(), 1u);
    clock.Advance(1s);  // every 300 s
    ASSERT_TRUE(calls.WaitFor(2));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(cache.Inited());
    EXPECT_EQ(names(), (std::vector<std::string>{"oom", "panic"}));

    for (size_t n : {3, 4}) {  // an empty answer, a failure: the rules stay
      clock.Advance(300s);
      ASSERT_TRUE(calls.WaitFor(n));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_TRUE(cache.Inited());
      EXPECT_EQ(names(), (std::vector<std::string>{"oom", "panic"}));
    }
    clock.Advance(300s);
    ASSERT_TRUE(calls.WaitFor(5));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(names(), (std::vector<std::string>{"bug"}));
    tasks.StopAll();
  });
  EXPECT_EQ(calls.asked().front(), "10.0.0.7");
  for (const char* line : {
           "[ERROR][cron][UpdataKlogConf] klog config update failed in count 1: hbs down\n",
           "[DEBUG][cron][UpdataKlogConf] 2 klog config updated, count:2\n",
           "[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: s3\n",
           "[ERROR][cron][UpdataKlogConf] no klog config found, count:3\n",
           "[ERROR][cron][UpdataKlogConf] klog config update failed in count 4: hbs down again\n",
           "[DEBUG][cron][UpdataKlogConf] 1 klog config updated, count:5\n",
       }) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
  }
}

TEST(ReportVersion, EverySecondUntilAcceptedThenNeverAgain) {
  useConfig(60);
  base::SimClock clock;
  Calls<bool> calls({false, false, false, true});
  base::TaskGroup tasks;
  ReportVersion(
      tasks,
      [&](const std::string& ip, const std::string& version) {
        return calls.Answer(ip + " " + version) ? base::Status::Ok()
                                                : base::Status::Error("refused");
      },
      clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(calls.asked().empty());  // the first report one second after the start
  for (size_t n = 1; n <= 4; ++n) {
    clock.Advance(1s);
    ASSERT_TRUE(calls.WaitFor(n));
    if (n < 4) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
  }
  // Accepted: the task has ended, it does not wait for another tick.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Sleepers(), 0);
  clock.Advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.asked(), std::vector<std::string>(4, "10.0.0.7 2.4.2"));
}

}  // namespace
}  // namespace agent::cron
