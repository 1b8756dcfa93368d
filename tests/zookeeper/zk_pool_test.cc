// Session wrapper against a real ZooKeeper server on loopback (one server for the binary).
#include "zookeeper/zk_pool.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/zk_server.h"

namespace agent::zookeeper {
namespace {

using testsupport::ZkServer;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class ZkPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = ZkServer::Start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s).release();
    ASSERT_TRUE(server_->PutRecord("/svc/a", "127.0.0.1", 9001).ok());
    ASSERT_TRUE(server_->Put("/svc/b", "raw bytes").ok());
  }
  static void TearDownTestSuite() {
    {
      std::lock_guard lock(ZkConnPoolMu);
      ZkConnPool.clear();
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    SetConnectCheckPeriod(1000ms);
  }
  static ZkServer* server_;
};
ZkServer* ZkPoolTest::server_ = nullptr;

TEST(ZkServersTest, ConnectionStringSplitsAtEveryCommaWithoutTrimming) {
  struct Case {
    std::string in;
    std::vector<std::string> servers;
    std::string text;
  } cases[] = {
      {"127.0.0.1:2181", {"127.0.0.1:2181"}, R"(["127.0.0.1:2181"])"},
      {"a:1,b:2,c:3", {"a:1", "b:2", "c:3"}, R"(["a:1" "b:2" "c:3"])"},
      {"a:1, b:2", {"a:1", " b:2"}, R"(["a:1" " b:2"])"},
      {"a:1,", {"a:1", ""}, R"(["a:1" ""])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitServers(c.in), c.servers) << c.in;
    EXPECT_EQ(ServersText(SplitServers(c.in)), c.text) << c.in;
  }
}

TEST(ZkStateTest, ClientStatesMapOntoTheSixKinds) {
  struct Case {
    int raw;
    SessionState want;
  } cases[] = {
      {ZOO_CONNECTED_STATE, SessionState::kConnected},
      {ZOO_CONNECTING_STATE, SessionState::kConnecting},
      {ZOO_ASSOCIATING_STATE, SessionState::kConnecting},
      {0, SessionState::kDisconnected},
      {ZOO_NOTCONNECTED_STATE, SessionState::kDisconnected},
      {ZOO_EXPIRED_SESSION_STATE, SessionState::kExpired},
      {ZOO_AUTH_FAILED_STATE, SessionState::kOther},
      {ZOO_READONLY_STATE, SessionState::kOther},
      {12345, SessionState::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(MapState(c.raw), c.want) << c.raw;
  EXPECT_EQ(StateName(12345), "unknown state");
}

TEST(ZkWatchChannelTest, DeliversOnlyTheFirstEventAndStopsWaiting) {
  WatchChannel ch;
  EXPECT_TRUE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/first", "", "s"}));
  EXPECT_FALSE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/second", "", "s"}));
  auto ev = ch.Wait({});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->path, "/first");
  EXPECT_EQ(ev->String(),
            "{Type:EventNodeChildrenChanged State:ZOO_CONNECTED_STATE Path:/first Err:<nil> "
            "Server:s}");

  WatchChannel idle;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return idle.Wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiter.get().has_value());
}

TEST(ZkInitTest, EmptyConnectionStringIsRefused) {
  auto r = initZkConn("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connection string is empty");
}

TEST(ZkInitTest, UnreachableEnsembleTimesOutAfterItsConnectingChecks) {
  SetConnectCheckPeriod(20ms);
  const std::string connStr = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  auto r = GetZkInstance(connStr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connect zk server[\"" + connStr + "\"] timeout 10s");
  std::lock_guard lock(ZkConnPoolMu);
  EXPECT_EQ(ZkConnPool.count(connStr), 0u);
}

TEST_F(ZkPoolTest, SharesOneSessionAndReadsNodes) {
  auto a = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(getConnstrByConn(a->get()).value(), server_->ConnStr());

  auto children = (*a)->ListChildren("/svc");
  ASSERT_TRUE(children.ok()) << children.error();
  EXPECT_EQ(*children, (std::vector<std::string>{"a", "b"}));
  auto data = (*a)->GetNode("/svc/b");
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(*data, "raw bytes");

  // Client errors pass through unchanged; an empty path never reaches the client.
  EXPECT_EQ((*a)->GetNode("/svc/missing").error(), zerror(ZNONODE));
  EXPECT_EQ((*a)->ListChildren("/missing").error(), zerror(ZNONODE));
  EXPECT_EQ((*a)->GetNode("").error(), "Invalid Path");
  EXPECT_EQ((*a)->ListChildren("").error(), "Invalid Path");
  EXPECT_EQ((*a)->ChildrenW("").error(), "Invalid Path");
}

TEST_F(ZkPoolTest, LargeNodeDataIsReadWhole) {
  const std::string big(100000, 'x');
  ASSERT_TRUE(server_->Put("/big", big).ok());
  auto a = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->GetNode("/big").value(), big);
}

TEST(ZkConnstrTest, UnknownSessionHasNoConnectionString) {
  EXPECT_EQ(getConnstrByConn(nullptr).error(), "get connstr fail, conn is Invalid");
}

TEST_F(ZkPoolTest, ChildWatchDeliversOneEventPerChange) {
  ASSERT_TRUE(server_->Put("/watched/x", "").ok());
  auto conn = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok());
  auto w = (*conn)->ChildrenW("/watched");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->children, std::vector<std::string>{"x"});
  ASSERT_TRUE(server_->Put("/watched/y", "").ok());
  auto ev = w->events->Wait({});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZOO_CHILD_EVENT);
  EXPECT_EQ(ev->path, "/watched");
  EXPECT_EQ(ev->server, server_->ConnStr());
}

TEST_F(ZkPoolTest, LostSessionEndsItsWatchesAndIsReplaced) {
  auto old = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(old.ok());
  auto w = (*old)->ChildrenW("/svc");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(server_->ExpireSession((*old)->SessionId(), (*old)->SessionPasswd()).ok());
  auto ev = w->events->Wait({});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZOO_SESSION_EVENT);
  EXPECT_EQ(ev->state, ZOO_EXPIRED_SESSION_STATE);
  EXPECT_EQ((*old)->State(), SessionState::kExpired);

  auto fresh = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE(fresh->get(), old->get());
  EXPECT_EQ((*fresh)->State(), SessionState::kConnected);
}

// Runs last among the server tests: it stops and restarts the shared server.
TEST_F(ZkPoolTest, ZReadOnDisconnectedSessionReconnectsThroughThePool) {
  auto old = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(server_->Stop().ok());
  ASSERT_TRUE(eventually([&] { return (*old)->State() == SessionState::kDisconnected; }));
  // An empty path is refused before any reconnect is tried.
  EXPECT_EQ((*old)->GetNode("").error(), "Invalid Path");
  {
    std::lock_guard lock(ZkConnPoolMu);
    EXPECT_EQ(ZkConnPool[server_->ConnStr()], *old);
  }

  // The checks keep the new session waiting long enough for the server to come back.
  SetConnectCheckPeriod(2000ms);
  auto read = std::async(std::launch::async, [&] { return (*old)->GetNode("/svc/b"); });
  ASSERT_TRUE(server_->Restart().ok());
  auto data = read.get();
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(*data, "raw bytes");
  std::lock_guard lock(ZkConnPoolMu);
  EXPECT_NE(ZkConnPool[server_->ConnStr()], *old);
}

}  // namespace
}  // namespace agent::zookeeper
