// Session wrapper against a real ZooKeeper server on loopback (one server for the binary).
#include "zookeeper/zk_pool.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"
#include "support/zk_server.h"

namespace agent::zookeeper {
namespace {

using testsupport::WaitUntil;
using testsupport::ZkServer;
using namespace std::chrono_literals;

// The tests share one server, and what they write stays on it for the tests that follow. Each one
// therefore adds nodes under a path of its own; a further child under /svc would break the test
// that expects exactly "a" and "b" there.
class ZkPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = ZkServer::Start();
    ASSERT_TRUE(s.ok()) << s.error();
    // The fixture holds the server as a raw pointer from here on, and TearDownTestSuite deletes
    // it.
    server_ = std::move(*s).release();
    ASSERT_TRUE(server_->PutRecord("/svc/a", "127.0.0.1", 9001).ok());
    ASSERT_TRUE(server_->Put("/svc/b", "raw bytes").ok());
  }
  static void TearDownTestSuite() {
    {
      // The pool lets go of its sessions while the server still exists, and the inner scope gives
      // the mutex back before the server is deleted.
      std::lock_guard lock(ZkConnPoolMu);
      ZkConnPool.clear();
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // When the server did not start, this fatal failure keeps the test body from running on a null
    // pointer.
    ASSERT_NE(server_, nullptr);
    // The period outlives a test that changes it, so each test starts again from one second.
    SetConnectCheckPeriod(1000ms);
  }
  static ZkServer* server_;
};
ZkServer* ZkPoolTest::server_ = nullptr;

TEST_F(ZkPoolTest, SharesOneSessionAndReadsNodes) {
  auto a = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(b.ok());
  // Equal pointers show that the second call was given the pooled session and did not open
  // another.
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
  // The data is far larger than a small read buffer, yet well below ZooKeeper's default limit of
  // about 1 MB for a node.
  const std::string big(100000, 'x');
  ASSERT_TRUE(server_->Put("/big", big).ok());
  auto a = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->GetNode("/big").value(), big);
}

TEST_F(ZkPoolTest, ChildWatchDeliversOneEventPerChange) {
  ASSERT_TRUE(server_->Put("/watched/x", "").ok());
  auto conn = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(conn.ok());
  // The call that lists the children also sets the watch, so the change made after it cannot be
  // missed. Without an event the Wait below would block for good, since its stop token is empty.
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
  // Nothing changes under /svc during this test, so the event that arrives can only come from the
  // end of the session.
  auto w = (*old)->ChildrenW("/svc");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(server_->ExpireSession((*old)->SessionId(), (*old)->SessionPasswd()).ok());
  auto ev = w->events->Wait({});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZOO_SESSION_EVENT);
  EXPECT_EQ(ev->state, ZOO_EXPIRED_SESSION_STATE);
  // By the time the watch has its event, the session must already report itself as expired.
  EXPECT_EQ((*old)->State(), SessionState::kExpired);

  auto fresh = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // The old session is still held here, so its address cannot have been reused and different
  // pointers mean different sessions.
  EXPECT_NE(fresh->get(), old->get());
  EXPECT_EQ((*fresh)->State(), SessionState::kConnected);
}

// Runs last among the server tests: it stops and restarts the shared server.
TEST_F(ZkPoolTest, ZReadOnDisconnectedSessionReconnectsThroughThePool) {
  auto old = GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(server_->Stop().ok());
  // The client notices the lost connection some time after the server has stopped, so the state is
  // polled.
  ASSERT_TRUE(WaitUntil([&] { return (*old)->State() == SessionState::kDisconnected; }));
  // An empty path is refused before any reconnect is tried.
  EXPECT_EQ((*old)->GetNode("").error(), "Invalid Path");
  {
    std::lock_guard lock(ZkConnPoolMu);
    // The refused read has left the pool as it was, with the old session in its place.
    EXPECT_EQ(ZkConnPool[server_->ConnStr()], *old);
  }

  // The checks keep the new session waiting long enough for the server to come back.
  SetConnectCheckPeriod(2000ms);
  // The read has to wait for a server that this thread is about to restart, so it runs on another
  // one; called directly, it would keep the restart from being reached.
  auto read = std::async(std::launch::async, [&] { return (*old)->GetNode("/svc/b"); });
  ASSERT_TRUE(server_->Restart().ok());
  auto data = read.get();
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(*data, "raw bytes");
  // The mutex is taken only after the read has ended, because the reconnect goes through the pool
  // and needs it too.
  std::lock_guard lock(ZkConnPoolMu);
  // The caller still used the old session object, but its data came through a new session that has
  // taken the old one's place in the pool.
  EXPECT_NE(ZkConnPool[server_->ConnStr()], *old);
}

}  // namespace
}  // namespace agent::zookeeper
