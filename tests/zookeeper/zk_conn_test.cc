// Session wrapper pieces that need no server: connection strings, state mapping, the one-shot
// watch channel, and the failures of opening a session (a closed loopback port as ensemble).
#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "support/zk_server.h"
#include "zookeeper/zk_pool.h"

namespace agent::zookeeper {
namespace {

using namespace std::chrono_literals;

// A space after a comma stays with the next server and a trailing comma yields an empty one. The
// text form joins the servers with one space each, which is why "a:1, b:2" shows two spaces and
// "a:1," ends in one.
TEST(ZkServersTest, ConnectionStringSplitsAtEveryCommaWithoutTrimming) {
  struct Case {
    std::string in;
    std::vector<std::string> servers;
    std::string text;
  } cases[] = {
      {"127.0.0.1:2181", {"127.0.0.1:2181"}, "[127.0.0.1:2181]"},
      {"a:1,b:2,c:3", {"a:1", "b:2", "c:3"}, "[a:1 b:2 c:3]"},
      {"a:1, b:2", {"a:1", " b:2"}, "[a:1  b:2]"},
      {"a:1,", {"a:1", ""}, "[a:1 ]"},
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
  // Zero counts as disconnected just like the client's own not-connected constant. A number
  // outside the client's states becomes kUnknown, apart from kOther, which stands for known states
  // without a kind of their own.
  for (const auto& c : cases) EXPECT_EQ(MapState(c.raw), c.want) << c.raw;
  EXPECT_EQ(StateName(12345), "unknown state");
}

TEST(ZkWatchChannelTest, DeliversOnlyTheFirstEventAndStopsWaiting) {
  WatchChannel ch;
  EXPECT_TRUE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/first", "", "s"}));
  EXPECT_FALSE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/second", "", "s"}));
  // The empty stop token can never be triggered, so this returns only because an event is already
  // waiting; the refused second one has not replaced it.
  auto ev = ch.Wait({});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->path, "/first");
  // An empty error is written as <nil>.
  EXPECT_EQ(ev->String(),
            "{Type:EventNodeChildrenChanged State:ZOO_CONNECTED_STATE Path:/first Err:<nil> "
            "Server:s}");

  WatchChannel idle;
  std::stop_source stop;
  // The stop may be requested before or after the other thread has begun to wait; in both cases
  // the wait must end without an event.
  auto waiter = std::async(std::launch::async, [&] { return idle.Wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiter.get().has_value());
}

// A channel with a callback calls it once; the session may let go of the channel only after
// the callback has returned, and never of one whose session ended (the client may still call).
TEST(ZkWatchChannelTest, CallbackRunsOnceAndTheChannelIsFinishedOnlyAfterIt) {
  std::vector<std::string> seen;
  WatchChannel* self = nullptr;
  // It starts as true, so the check below passes only if the callback ran and itself saw the
  // channel as not finished.
  bool finishedDuringCallback = true;
  WatchChannel ch([&](const WatchEvent& ev) {
    seen.push_back(ev.path);
    // Finished is called from inside Deliver here, so Deliver must not hold a non-recursive lock
    // that Finished takks while it runs the callback.
    finishedDuringCallback = self->Finished();
  });
  // The callback reaches the channel through this pointer, which must be set before the first
  // Deliver.
  self = &ch;
  EXPECT_FALSE(ch.Finished());
  EXPECT_TRUE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/first", "", "s"}));
  EXPECT_FALSE(ch.Deliver({ZOO_CHILD_EVENT, ZOO_CONNECTED_STATE, "/second", "", "s"}));
  EXPECT_EQ(seen, std::vector<std::string>{"/first"});
  EXPECT_FALSE(finishedDuringCallback);
  EXPECT_TRUE(ch.Finished());

  WatchChannel ended([](const WatchEvent&) {});
  EXPECT_TRUE(ended.Deliver({ZOO_SESSION_EVENT, ZOO_EXPIRED_SESSION_STATE, "", "", "s"}));
  EXPECT_FALSE(ended.Finished());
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
  // The message names a fixed 10s even with the checks set 20 ms apart. The inner brackets come
  // from the text form of the server list.
  EXPECT_EQ(r.error(), "connect zk server[\"[" + connStr + "]\"] timeout 10s");
  // The pool is read under its mutex. A session that failed to connect must not stay in it, and
  // count is used because operator[] would itself add an entry.
  std::lock_guard lock(ZkConnPoolMu);
  EXPECT_EQ(ZkConnPool.count(connStr), 0u);
}

TEST(ZkConnstrTest, UnknownSessionHasNoConnectionString) {
  EXPECT_EQ(getConnstrByConn(nullptr).error(), "get connstr fail, conn is Invalid");
}

}  // namespace
}  // namespace agent::zookeeper
