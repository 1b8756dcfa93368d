// Connection cache against real loopback servers: check-out preference, concurrent dials,
// release after expiry, sweeps, and the heartbeat-server choice.
#include "grpc/conn_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/loop.h"
#include "fake_upstream.h"
#include "grpc/counters.h"
#include "grpc/hash_ring.h"
#include "grpc/transfer.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

class ConnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetAll(); }
  FakeUpstream a_, b_;
};

// Makes one real call over conn so the server sees its peer.
std::string Ping(GrpcConn* conn) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::tolvik3::TransferRequest req;
  req.add_metricvalues()->set_metric("m");
  ::tolvik3::TransferResponse resp;
  auto st = ::tolvik3::Transfer::Stub(conn->C).Update(&ctx, req, &resp);
  return st.ok() ? "ok" : st.error_message();
}

TEST_F(ConnCacheTest, IdleConnectionOfAnyAddressIsPreferred) {
  GrpcCache cache;
  {
    auto first = cache.GetOneConn(a_.addr());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->pooledAddr, "");
    EXPECT_EQ(Ping(first->conn.get()), "ok");
  }  // released: idle under A
  EXPECT_EQ(cache.GetConnNums(), (std::map<std::string, int>{{a_.addr(), 1}}));

  auto got = cache.GetOneConn(b_.addr());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->created);
  EXPECT_EQ(got->pooledAddr, a_.addr());
  EXPECT_EQ(got->conn->addr, a_.addr());
  EXPECT_EQ(cache.GetConnNums(), (std::map<std::string, int>{{a_.addr(), 0}}));
  // B was never dialled, so no key for it.
  EXPECT_EQ(Ping(got->conn.get()), "ok");
  EXPECT_TRUE(b_.seen().empty());
}

TEST_F(ConnCacheTest, WalkOverIdleConnectionsStartsAtARandomAddressAndWrapsRound) {
  FakeUpstream c;
  int64_t start = 0;
  GrpcCache cache(base::SystemClock(), [&](int64_t n) { return start % n; });
  std::vector<std::string> keys{a_.addr(), b_.addr(), c.addr()};
  std::sort(keys.begin(), keys.end());  // the map's order
  {
    auto x = cache.GetOneConn(keys[0]);
    auto y = cache.GetOneConn(keys[1]);
    auto z = cache.GetOneConn(keys[2]);
  }
  start = 1;
  auto got = cache.GetOneConn(keys[0]);
  EXPECT_EQ(got->pooledAddr, keys[1]);
  start = 2;
  auto next = cache.GetOneConn(keys[0]);
  EXPECT_EQ(next->pooledAddr, keys[2]);
  // Starting at an address without idle connections, the walk goes on past the end.
  auto last = cache.GetOneConn(keys[1]);
  EXPECT_EQ(last->pooledAddr, keys[0]);
}

TEST_F(ConnCacheTest, ConcurrentRequestsOnEmptyCacheDialTwoConnections) {
  GrpcCache cache;
  std::barrier both(2);
  // One whole element per thread: the bits of a vector<bool> share a word.
  std::array<bool, 2> created{};
  auto worker = [&](int i) {
    auto got = cache.GetOneConn(a_.addr());
    ASSERT_TRUE(got.ok());
    both.arrive_and_wait();  // both hold a connection before either releases
    created[i] = got->created;
    EXPECT_EQ(Ping(got->conn.get()), "ok");
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();
  EXPECT_TRUE(created[0] && created[1]);
  EXPECT_EQ(cache.GetConnNums()[a_.addr()], 2);
  // Two separate HTTP/2 connections reached the server.
  std::set<std::string> peers;
  for (const auto& s : a_.seen()) peers.insert(s.peer);
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(cache.GetConnInfo()[a_.addr()].size(), 2u);
}

TEST_F(ConnCacheTest, ReleaseAfterExpiryClosesAndRecreatesNoKey) {
  GrpcCache cache;
  auto got = cache.GetOneConn(a_.addr());
  ASSERT_TRUE(got.ok());
  std::weak_ptr<::grpc::Channel> channel = got->conn->C;
  cache.ClearConn({a_.addr()});
  got->conn.Release();
  EXPECT_TRUE(channel.expired());  // closed, not parked
  EXPECT_TRUE(cache.GetConnNums().empty());
  EXPECT_TRUE(cache.GetConnInfo().empty());
}

TEST_F(ConnCacheTest, SweepKeepsEverythingWhileTheNameHasNoRecords) {
  GrpcCache cache;
  { auto got = cache.GetOneConn(a_.addr()); }
  for (const char* name : {nameservice::kTransferNs, "neverregistered"}) {
    SCOPED_TRACE(name);
    testing::SetNames(nameservice::kTransferNs, {});
    cache.SweepExpired(name);
    EXPECT_EQ(cache.GetConnNums(), (std::map<std::string, int>{{a_.addr(), 1}}));
  }
}

TEST_F(ConnCacheTest, SweepDropsUnlistedAddressesOnly) {
  GrpcCache cache;
  { auto x = cache.GetOneConn(a_.addr()); }
  // A second, distinct connection parked under B.
  {
    auto x = cache.GetOneConn(a_.addr());
    auto y = cache.GetOneConn(b_.addr());
    ASSERT_TRUE(y->created);
  }
  testing::SetNames(nameservice::kTransferNs, {b_.addr()});
  cache.SweepExpired(nameservice::kTransferNs);
  EXPECT_EQ(cache.GetConnNums(), (std::map<std::string, int>{{b_.addr(), 1}}));
}

TEST_F(ConnCacheTest, UnlistedTransferAddrIsSweptAndDialledAgain) {
  auto cfg = testing::BaseConfig();
  cfg.Transfer.Addr = a_.addr();
  testing::Publish(cfg);
  testing::SetNames(nameservice::kTransferNs, {b_.addr()});
  std::vector<define::MetricValue> batch{{"cpu.idle", "h", "", 1, 1, "gauge", 60}};

  int64_t created = TransferCreateGrpcConnections.load();
  ASSERT_TRUE(Update(batch, 0).ok());
  EXPECT_EQ(GGrpcCache().GetConnNums(), (std::map<std::string, int>{{a_.addr(), 1}}));
  GGrpcCache().SweepExpired(nameservice::kTransferNs);
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());
  ASSERT_TRUE(Update(batch, 0).ok());
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created + 2);
  EXPECT_EQ(a_.updates().size(), 2u);
}

TEST_F(ConnCacheTest, ExpiryTaskSweepsEveryPeriodOnTheLoop) {
  base::SimClock sim;
  base::ManualLoop loop(sim);
  base::InlineExecutor pool;
  GrpcCache cache(sim);
  testing::SetNames(nameservice::kTransferNs, {b_.addr()});
  // A period of 0 is the default half hour.
  auto task = cache.ClearExpireConns(nameservice::kTransferNs, loop, pool, std::chrono::seconds(0));
  loop.RunDue();
  for (uint64_t sweep = 1; sweep <= 2; ++sweep) {  // on the grid, one period apart
    { auto x = cache.GetOneConn(a_.addr()); }
    sim.Advance(std::chrono::seconds(1799));
    loop.RunDue();
    EXPECT_EQ(cache.GetConnNums().size(), 1u);
    sim.Advance(std::chrono::seconds(1));
    loop.RunDue();
    EXPECT_TRUE(cache.GetConnNums().empty());
    EXPECT_EQ(task->Runs(), sweep);
  }
}

TEST_F(ConnCacheTest, BrokenIdleConnectionIsClosedAndReplaced) {
  GrpcCache cache;
  std::string closed = testing::ClosedAddr();
  {
    auto got = cache.GetOneConn(closed);
    ASSERT_TRUE(got.ok());
    // Fails: nothing listens. The connection is then in transient failure.
    EXPECT_NE(Ping(got->conn.get()), "ok");
    ASSERT_TRUE(got->conn->Broken());
  }
  // Found broken at release: closed, the key stays with an empty list.
  EXPECT_EQ(cache.GetConnNums(), (std::map<std::string, int>{{closed, 0}}));
  auto again = cache.GetOneConn(a_.addr());
  EXPECT_TRUE(again->created);
}

// A transfer server that leaves during a call (its shutdown ends the call and the connection
// goes idle): the connection is closed, not pooled under the departed address, and the next
// send goes to the server the name lists now.
TEST_F(ConnCacheTest, ConnectionOfAServerThatLeftDuringTheCallIsNotPooled) {
  const std::vector<define::MetricValue> batch{
      {"cpu.idle", "127.0.0.9", "", 97.5, 1700000000, "gauge", 60}};
  testing::SetNames(nameservice::kTransferNs, {a_.addr()});
  ASSERT_TRUE(Update(batch, 0).ok());
  ASSERT_EQ(GGrpcCache().GetConnNums()[a_.addr()], 1);

  a_.SetDelay(std::chrono::seconds(5));
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::SetNames(nameservice::kTransferNs, {b_.addr()});
    a_.Shutdown();
  });
  EXPECT_FALSE(Update(batch, 0).ok());
  leave.join();
  EXPECT_EQ(GGrpcCache().GetConnNums()[a_.addr()], 0);

  ASSERT_TRUE(Update(batch, 0).ok());
  EXPECT_EQ(b_.updates().size(), 1u);
}

// A server that refuses a call over a live connection keeps that connection.
TEST_F(ConnCacheTest, RefusalOverALiveConnectionKeepsIt) {
  const std::vector<define::MetricValue> batch{
      {"cpu.idle", "127.0.0.9", "", 97.5, 1700000000, "gauge", 60}};
  testing::SetNames(nameservice::kTransferNs, {a_.addr()});
  const int64_t dialled = TransferCreateGrpcConnections.load();
  ASSERT_TRUE(Update(batch, 0).ok());
  a_.FailWith(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_FALSE(Update(batch, 0).ok());
  EXPECT_EQ(GGrpcCache().GetConnNums()[a_.addr()], 1);
  EXPECT_EQ(TransferCreateGrpcConnections.load() - dialled, 1);
}

TEST_F(ConnCacheTest, GetConnInfoFormatsLocalTimesAndSkipsEmptyLists) {
  base::SimClock sim;
  GrpcCache cache(sim);
  { auto x = cache.GetOneConn(a_.addr()); }
  {
    auto x = cache.GetOneConn(a_.addr());
    auto y = cache.GetOneConn(b_.addr());
    y->conn.Release();
  }
  auto x = cache.GetOneConn(b_.addr());  // leaves one of the two lists empty
  auto info = cache.GetConnInfo();
  auto nums = cache.GetConnNums();
  EXPECT_EQ(nums.size(), 2u);
  ASSERT_EQ(info.size(), 1u);
  std::time_t t = sim.NowUnix();
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(info.begin()->second, std::vector<std::string>{want});
  EXPECT_EQ(nums[info.begin()->first], 1);
}

// The ring by a plain scan: the owner of the smallest point above crc32(key), else of the
// smallest point overall.
std::string ScanRing(const std::set<std::string>& members, const std::string& key) {
  uint32_t h = Crc32(key);
  std::pair<uint32_t, std::string> above{UINT32_MAX, ""}, lowest{UINT32_MAX, ""};
  bool found = false;
  for (const auto& m : members)
    for (int i = 0; i < 20; ++i) {
      uint32_t p = Crc32(std::to_string(i) + m);
      if (p > h && (!found || p < above.first)) above = {p, m}, found = true;
      if (lowest.second.empty() || p < lowest.first) lowest = {p, m};
    }
  return found ? above.second : lowest.second;
}

TEST(HashRingTest, MatchesAPlainScanIncludingExactHitsAndWrapAround) {
  std::set<std::string> members{"10.1.0.1:9000", "10.1.0.2:9000", "10.1.0.3:9000"};
  HashRing ring(members);
  std::vector<std::string> keys{"10.2.3.4",       "127.0.0.1", "", "host-a",
                                "010.1.0.1:9000",  // equals a point exactly: the next one wins
                                "1910.1.0.3:9000"};
  for (int i = 0; i < 200; ++i)
    keys.push_back("192.168." + std::to_string(i / 16) + "." + std::to_string(i));
  for (const auto& k : keys) {
    auto got = ring.Get(k);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), ScanRing(members, k)) << k;
  }
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the IEEE check value
  EXPECT_EQ(HashRing({}).Get("x").error(), "empty circle");
  EXPECT_EQ(HashRing({"10.9.9.9:1"}).Get("anything").value(), "10.9.9.9:1");
}

TEST_F(ConnCacheTest, HeartbeatChoiceFollowsTheHostIpOnTheRing) {
  FakeUpstream c;
  const std::set<std::string> addrs{a_.addr(), b_.addr(), c.addr()};
  testing::SetNames(nameservice::kHeartbeatNs, {addrs.begin(), addrs.end()});
  std::set<std::string> chosenSeen;
  for (int i = 1; i <= 40; ++i) {
    auto cfg = testing::BaseConfig();
    cfg.Ip = "10.0." + std::to_string(i) + "." + std::to_string(i * 3);
    testing::Publish(cfg);
    std::string chosen;
    auto got = HbsGrpcCache().GetOneHbsConn(&chosen);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(chosen, ScanRing(addrs, cfg.Ip)) << cfg.Ip;
    EXPECT_EQ(got->conn->addr, chosen);
    chosenSeen.insert(chosen);
  }
  EXPECT_GT(chosenSeen.size(), 1u);  // hosts spread over the servers
}

TEST_F(ConnCacheTest, HeartbeatChoiceTakesOnlyTheChosenAddressesIdleConnection) {
  testing::SetNames(nameservice::kHeartbeatNs, {a_.addr()});
  { auto other = HbsGrpcCache().GetOneConn(b_.addr()); }  // idle under B
  auto got = HbsGrpcCache().GetOneHbsConn();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn->addr, a_.addr());
  got->conn.Release();
  auto again = HbsGrpcCache().GetOneHbsConn();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->pooledAddr, a_.addr());
}

TEST_F(ConnCacheTest, HeartbeatChoiceFailsWithTheNameContainersError) {
  std::string chosen = "stale";
  auto got = HbsGrpcCache().GetOneHbsConn(&chosen);
  EXPECT_EQ(got.error(), "shortname length to zk node empty");
  EXPECT_EQ(chosen, "");
}

}  // namespace
}  // namespace agent::grpc
