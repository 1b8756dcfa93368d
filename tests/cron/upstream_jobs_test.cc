// The periodic upstream jobs on a loop stepped through simulated time, with calls the tests
// answer: the alive signal's count, period, reset and log lines; the rule refresh keeping its
// rules on an empty answer and on a failure; the version report retried every second until it
// is accepted; every call made on the pool, never on the loop.
#include "cron/upstream_jobs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "support/log_capture.h"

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

// A loop on a simulated clock, its jobs run inline within the step.
class JobsTest : public ::testing::Test {
 protected:
  // Moves the clock on by d and runs what falls due.
  void Step(base::Clock::Duration d) {
    clock.Advance(d);
    loop.RunDue();
  }

  base::SimClock clock;
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
};

TEST_F(JobsTest, AliveOneSignalPerPeriodWithARisingCount) {
  useConfig(0);  // 60 s
  Calls<bool> calls({true, false, true});
  const std::string logged = testing::LoggedBy([&] {
    auto task = UpdateHeartbeatAlive(loop, pool, echo(calls, clock));
    loop.RunDue();
    Step(59s);
    EXPECT_TRUE(calls.asked().empty());
    for (size_t n = 1; n <= 3; ++n) {
      Step(1s);
      EXPECT_EQ(calls.asked().size(), n);
      Step(59s);
      EXPECT_EQ(calls.asked().size(), n);
    }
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
// 1: 60 s; above ten years: ten years) after the start, never earlier, and the loop never spins.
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
    base::ManualLoop loop(clock);
    base::InlineExecutor pool;
    Calls<bool> calls({true});
    auto task = UpdateHeartbeatAlive(loop, pool, echo(calls, clock));
    loop.RunDue();
    clock.Advance(std::chrono::seconds(c.period - 1));
    EXPECT_LE(loop.RunDue(), 1u);
    EXPECT_TRUE(calls.asked().empty());
    clock.Advance(1s);
    EXPECT_LE(loop.RunDue(), 2u);
    EXPECT_EQ(calls.asked().size(), 1u);
  }
}

TEST(AliveSignal, CountGoesBackToZeroAfterAYearOfSignals) {
  useConfig(60);
  base::SimClock clock;
  Calls<bool> calls({true});
  AliveSignal alive(echo(calls, clock), 60s, kAliveCountReset - 1);
  std::string logged = testing::LoggedBy([&] { alive.Round(); });
  EXPECT_EQ(alive.count(), 518'400);
  EXPECT_EQ(logged.find("reset aliveCount"), std::string::npos);
  logged = testing::LoggedBy([&] {
    alive.Round();
    alive.Round();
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

TEST_F(JobsTest, KlogConfKeepsTheRulesOnAnEmptyAnswerAndOnAFailure) {
  useConfig(60);
  klog::KlogConfCache cache;
  cache.SetInited(true);  // cleared by the start
  Calls<KlogReply> calls({base::Status::Error("hbs down"), ruleAnswer({"oom", "panic"}, "s2"),
                          ruleAnswer({}, "s3"), base::Status::Error("hbs down again"),
                          ruleAnswer({"bug"}, "s5")});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : cache.GetItems()->items()) out.push_back(r.Name);
    return out;
  };
  const std::string logged = testing::LoggedBy([&] {
    auto task =
        UpdateKlogConf(cache, loop, pool, [&](const std::string& ip) { return calls.Answer(ip); });
    EXPECT_FALSE(cache.Inited());
    loop.RunDue();
    EXPECT_EQ(calls.asked().size(), 1u);  // at once
    EXPECT_FALSE(cache.Inited());
    EXPECT_TRUE(names().empty());

    Step(299s);
    EXPECT_EQ(calls.asked().size(), 1u);
    Step(1s);  // every 300 s
    EXPECT_EQ(calls.asked().size(), 2u);
    EXPECT_TRUE(cache.Inited());
    EXPECT_EQ(names(), (std::vector<std::string>{"oom", "panic"}));

    for (size_t n : {3, 4}) {  // an empty answer, a failure: the rules stay
      Step(300s);
      EXPECT_EQ(calls.asked().size(), n);
      EXPECT_TRUE(cache.Inited());
      EXPECT_EQ(names(), (std::vector<std::string>{"oom", "panic"}));
    }
    Step(450s);  // a late tick is not made up: the grid goes on at 1500 s
    EXPECT_EQ(calls.asked().size(), 5u);
    EXPECT_EQ(names(), (std::vector<std::string>{"bug"}));
    Step(149s);
    EXPECT_EQ(calls.asked().size(), 5u);
    Step(1s);
    EXPECT_EQ(calls.asked().size(), 6u);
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

TEST_F(JobsTest, VersionReportEverySecondUntilAcceptedThenNeverAgain) {
  useConfig(60);
  Calls<bool> calls({false, false, false, true});
  auto task = ReportVersion(loop, pool, [&](const std::string& ip, const std::string& version) {
    return calls.Answer(ip + " " + version) ? base::Status::Ok() : base::Status::Error("refused");
  });
  loop.RunDue();
  EXPECT_TRUE(calls.asked().empty());  // the first report one second after the start
  for (size_t n = 1; n <= 4; ++n) {
    Step(1s);
    EXPECT_EQ(calls.asked().size(), n);
  }
  // Accepted: the task has stopped, no timer is left for another report.
  EXPECT_FALSE(loop.Next().has_value());
  Step(10s);
  EXPECT_EQ(calls.asked(), std::vector<std::string>(4, "10.0.0.7 2.4.2"));
}

// Holds the jobs handed to it until the test runs them.
class HeldExecutor final : public base::Executor {
 public:
  void Submit(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  std::vector<std::function<void()>> jobs;
};

// The three jobs call upstream: the loop hands each call to the pool and never makes it itself.
TEST_F(JobsTest, EveryCallIsMadeOnThePool) {
  useConfig(60);
  klog::KlogConfCache cache;
  Calls<bool> alive({true});
  int klogCalls = 0, versionCalls = 0;
  HeldExecutor held;
  auto a = UpdateHeartbeatAlive(loop, held, echo(alive, clock));
  auto k = UpdateKlogConf(cache, loop, held, [&](const std::string&) -> KlogReply {
    ++klogCalls;
    return base::Status::Error("hbs down");
  });
  auto v = ReportVersion(loop, held, [&](const std::string&, const std::string&) {
    ++versionCalls;
    return base::Status::Ok();
  });
  loop.RunDue();
  Step(60s);  // every job is due by now
  EXPECT_TRUE(alive.asked().empty());
  EXPECT_EQ(klogCalls + versionCalls, 0);
  EXPECT_EQ(held.jobs.size(), 3u);
  for (auto& job : std::exchange(held.jobs, {})) job();
  EXPECT_EQ(alive.asked().size(), 1u);
  EXPECT_EQ(klogCalls, 1);
  EXPECT_EQ(versionCalls, 1);
  loop.RunDue();
}

}  // namespace
}  // namespace agent::cron
