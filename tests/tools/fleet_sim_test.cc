// The fleet simulation: fibers wake in time order on the simulated clock, the simulated service
// keeps its capacity and its record of accepted samples, and small fleets through an outage lose
// nothing with the spool on and lose the outage's samples with it off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fibers.h"
#include "fleet.h"
#include "support/temp_dir.h"
#include "upstream.h"

namespace agent::fleet_sim {
namespace {

using namespace std::chrono_literals;

TEST(Fibers, SleepersWakeInTimeOrderAndEqualTimesInTheOrderAsked) {
  Fibers fibers;
  FiberClock clock(fibers, base::Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  std::vector<std::string> order;
  auto sleeper = [&](std::string name, std::chrono::milliseconds d) {
    fibers.Spawn([&, name, d] {
      order.push_back(name + "+");
      EXPECT_TRUE(clock.SleepFor(d));
      order.push_back(name + "-");
    });
  };
  sleeper("a", 300ms);
  sleeper("b", 100ms);
  sleeper("c", 300ms);
  EXPECT_EQ(fibers.RunDue(clock.Steady()), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "b+", "c+"}));
  EXPECT_EQ(fibers.Live(), 3u);
  ASSERT_TRUE(fibers.NextWake());
  EXPECT_EQ(*fibers.NextWake(), clock.Start() + 100ms);

  clock.Set(clock.Start() + 99ms);
  EXPECT_EQ(fibers.RunDue(clock.Steady()), 0u) << "not before its time";
  clock.Set(clock.Start() + 300ms);
  EXPECT_EQ(fibers.RunDue(clock.Steady()), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "b+", "c+", "b-", "a-", "c-"}));
  EXPECT_EQ(fibers.Live(), 0u);
  EXPECT_FALSE(fibers.NextWake());

  // Ended fibers' stacks serve the next ones, which start afresh.
  int deep = 0;
  for (int i = 0; i < 3; ++i) fibers.Spawn([&] { ++deep; });
  fibers.RunDue(clock.Steady());
  EXPECT_EQ(deep, 3);
  EXPECT_EQ(fibers.MostLive(), 3u);
}

TEST(Upstream, CapacityOutageAndTheRecordOfAcceptedSamples) {
  base::Clock::SteadyPoint t0(std::chrono::hours(1));
  UpstreamOptions o;
  o.capacityRps = 2;
  o.capacitySps = 1000;
  o.burstSeconds = 1;
  o.largestRequest = 10;
  o.outageStart = t0 + 10s;
  o.outageEnd = t0 + 20s;
  Upstream up(o, 2);
  auto batch = [](int from, int n) {
    std::vector<define::MetricValue> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)].Value = from + i;
    return b;
  };
  // A full bucket passes two requests, then refuses until it refills.
  EXPECT_EQ(up.Request(0, batch(0, 5), t0).outcome, grpc::SendOutcome::kOk);
  EXPECT_EQ(up.Request(1, batch(0, 5), t0).outcome, grpc::SendOutcome::kOk);
  EXPECT_EQ(up.Request(0, batch(5, 5), t0).outcome, grpc::SendOutcome::kTransient);
  EXPECT_EQ(up.Request(0, batch(5, 5), t0 + 500ms).outcome, grpc::SendOutcome::kOk);
  // The same samples again count as duplicates, not as more delivered.
  EXPECT_EQ(up.Request(0, batch(3, 5), t0 + 2s).outcome, grpc::SendOutcome::kOk);
  EXPECT_EQ(up.UniqueAccepted(), 15u);
  EXPECT_EQ(up.Duplicates(), 5u);
  auto second = up.TakeSecond();
  EXPECT_EQ(second.offeredRequests, 5u);
  EXPECT_EQ(second.acceptedRequests, 4u);
  EXPECT_EQ(second.refusedSamples, 5u);
  EXPECT_EQ(up.TakeSecond().offeredRequests, 0u);

  // During the outage every request is refused, whatever the capacity; after it, served.
  auto during = up.Request(1, batch(100, 1), t0 + 10s);
  EXPECT_EQ(during.outcome, grpc::SendOutcome::kTransient);
  EXPECT_EQ(during.latency, o.refusalLatency);
  EXPECT_EQ(up.Request(1, batch(100, 1), t0 + 20s).outcome, grpc::SendOutcome::kOk);
  // Latency grows as the bucket empties.
  auto first = up.Request(1, batch(200, 1), t0 + 40s).latency;
  auto next = up.Request(1, batch(201, 1), t0 + 40s).latency;
  EXPECT_GT(next, first);
}

TEST(Upstream, AnInstanceThatLeavesRefusesItsAgentsUntilTheyMoveAndTheOthersCarryThem) {
  base::Clock::SteadyPoint t0(std::chrono::hours(1));
  UpstreamOptions o;
  o.capacityRps = 30;  // 10 an instance
  o.capacitySps = 3000;
  o.burstSeconds = 1;
  o.largestRequest = 1;
  o.instances = 3;
  o.leaves = true;
  o.outageStart = t0 + 10s;
  o.outageEnd = t0 + 12s;  // its agents move 2 s after it left
  Upstream up(o, 6);
  std::vector<define::MetricValue> one(1);
  auto ok = [&](size_t agent, base::Clock::SteadyPoint at) {
    one[0].Value = static_cast<double>(at.time_since_epoch().count() % 1000000);
    return up.Request(agent, one, at).outcome == grpc::SendOutcome::kOk;
  };
  EXPECT_TRUE(ok(0, t0));
  EXPECT_TRUE(ok(3, t0));
  EXPECT_FALSE(ok(0, t0 + 10s)) << "instance 0 has left";
  EXPECT_FALSE(ok(3, t0 + 11s));
  EXPECT_TRUE(ok(1, t0 + 11s)) << "the others serve on";
  EXPECT_TRUE(ok(0, t0 + 12s)) << "moved";
  // Agents 0 and 3 went to instances 1 and 2: instance 1 now carries agents 0, 1 and 4 on its
  // own third of the capacity.
  int accepted = 0;
  for (int i = 0; i < 30; ++i) accepted += ok(static_cast<size_t>(i % 2 == 0 ? 0 : 4), t0 + 20s);
  EXPECT_EQ(accepted, 10);
}

FleetOptions Small(const std::string& dir) {
  FleetOptions o;
  o.agents = 20;
  o.outageSeconds = 60;
  o.steadySeconds = 60;
  o.splitTime = 10;
  o.spoolEvery = 1;
  o.dir = dir;
  return o;
}

TEST(Fleet, AnOutageLosesNothingWithTheSpoolAndTheRunIsRepeatable) {
  testsupport::TempDir dir;
  auto o = Small(dir.path().string());
  std::vector<SecondRow> rows;
  const Summary s = RunFleet(o, [&](const SecondRow& r) { rows.push_back(r); });
  EXPECT_EQ(s.lost, 0u) << SummaryJson(s);
  EXPECT_EQ(s.delivered, s.produced);
  EXPECT_GT(s.produced, 20u * 34 * 120);
  EXPECT_NEAR(s.steadyRps, 2.0, 0.3) << "20 agents, one batch each 10 s";
  EXPECT_GE(s.drainSeconds, 10) << "a spool file waits out the split time";
  EXPECT_GT(s.peakSpoolBytes, 0);
  // Nothing is accepted during the outage; the spool holds it until after.
  for (const auto& r : rows) {
    if (r.t > 61 && r.t <= 120) {
      EXPECT_EQ(r.counts.acceptedRequests, 0u) << r.t;
    }
  }
  const Summary again = RunFleet(o);
  EXPECT_EQ(SummaryJson(again).substr(0, 120), SummaryJson(s).substr(0, 120));
  EXPECT_EQ(again.produced, s.produced);
  EXPECT_EQ(again.duplicates, s.duplicates);
}

TEST(Fleet, AFleetInSharesOnThreadsLosesNothingAndRepeats) {
  testsupport::TempDir dir;
  auto o = Small(dir.path().string());
  o.shards = 3;  // 7, 7 and 6 agents, each share against its share of the capacity
  const Summary s = RunFleet(o);
  EXPECT_EQ(s.lost, 0u) << SummaryJson(s);
  EXPECT_NEAR(s.steadyRps, 2.0, 0.3);
  EXPECT_NEAR(s.capacityRps, 4.0, 1e-9) << "the whole service's capacity is reported";
  const Summary again = RunFleet(o);
  EXPECT_EQ(again.produced, s.produced);
  EXPECT_EQ(again.duplicates, s.duplicates);
  EXPECT_EQ(again.drainSeconds, s.drainSeconds);
}

TEST(Fleet, OneInstanceOfFourLeavingLosesNothingAndBarelyMovesTheLoad) {
  testsupport::TempDir dir;
  auto o = Small(dir.path().string());
  o.instances = 4;
  o.leave = true;
  o.outageSeconds = 5;
  const Summary s = RunFleet(o);
  EXPECT_EQ(s.lost, 0u) << SummaryJson(s);
  EXPECT_LT(s.peakRatio, 2.0) << SummaryJson(s);
  EXPECT_NE(SummaryJson(s).find("\"instances\":4,\"leave\":true"), std::string::npos);
}

TEST(Fleet, WithoutTheSpoolTheOutagesSamplesAreLost) {
  testsupport::TempDir dir;
  auto o = Small(dir.path().string());
  o.spool = false;
  const Summary s = RunFleet(o);
  // Most of the outage's samples (34 a second for 60 s per agent): a batch's retries, up to
  // 33 s after its first attempt, carry the last ones past the outage's end.
  const double outage = 20.0 * 34 * 60;
  EXPECT_GT(static_cast<double>(s.lost), 0.4 * outage) << SummaryJson(s);
  EXPECT_LT(static_cast<double>(s.lost), 1.1 * outage) << SummaryJson(s);
  EXPECT_EQ(s.peakSpoolBytes, 0);
}

}  // namespace
}  // namespace agent::fleet_sim
