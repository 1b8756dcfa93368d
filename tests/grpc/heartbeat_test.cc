// Heartbeat-server calls against loopback servers: the ring's choice, the requests, session ids
// and the failure when no server is listed.
#include "grpc/heartbeat.h"

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "grpc/counters.h"
#include "grpc/hash_ring.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

// Lists two servers under the heartbeat name and works out which one the ring picks, so a test can
// check that one is called and the other stays silent.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetAll();
    testing::SetNames(nameservice::kHeartbeatNs, {a_.addr(), b_.addr()});
    // The ports change from run to run, and the choice may change with them, so it is computed
    // here. The key is the configured Ip, not the address passed to a call.
    auto chosen = HashRing({a_.addr(), b_.addr()}).Get(testing::BaseConfig().Ip).value();
    mine_ = chosen == a_.addr() ? &a_ : &b_;
    other_ = chosen == a_.addr() ? &b_ : &a_;
  }
  FakeUpstream a_, b_;
  FakeUpstream* mine_ = nullptr;
  FakeUpstream* other_ = nullptr;
};

TEST_F(HeartbeatTest, EveryCallGoesToTheChosenServerWithItsRequest) {
  ::tolvik3::MonitorItemsResponse items;
  items.add_monitoritems()->set_scriptname("check.sh");
  items.add_monitorports(8080);
  mine_->SetMonitorItems(items);
  // The counter belongs to the whole process, so only its growth during this test is compared.
  int64_t created = HbsCreateGrpcConnections.load();

  auto plugins = MinePlugins("127.0.0.9-mini");
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "check.sh");
  EXPECT_EQ(plugins->monitorports(0), 8080u);
  auto alive = MineHeartbeatAlive(17, "127.0.0.9");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->count(), 17);
  auto klog = MineKernelLogKeywords("minihost");
  ASSERT_TRUE(klog.ok());
  EXPECT_EQ(klog->klogconfs(0).name(), "oom");
  ASSERT_TRUE(ReportVersion("127.0.0.9", "2.4.2").ok());

  auto seen = mine_->seen();
  // Asserted, not just expected, because the lines below index entries 0 to 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(other_->seen().empty());
  EXPECT_EQ(seen[0].method, "MonitorItems");
  EXPECT_EQ(seen[0].ip, "127.0.0.9-mini");
  EXPECT_EQ(seen[1].count, 17);
  EXPECT_EQ(seen[2].ip, "minihost");
  EXPECT_EQ(seen[3].token, "2.4.2");  // the fake records the version there
  // A set drops duplicates, so four entries mean that no two calls shared an id.
  std::set<std::string> ids;
  for (const auto& s : seen) ids.insert(s.sessionId);
  EXPECT_EQ(ids.size(), 4u);  // a fresh session id per call
  // One connection, reused by every call.
  EXPECT_EQ(HbsCreateGrpcConnections.load() - created, 1);
  EXPECT_EQ(HbsGrpcCache().GetConnNums()[mine_->addr()], 1);
}

TEST_F(HeartbeatTest, FailuresAreReturned) {
  // Stays in force for both calls below. Each is recorded before it fails.
  mine_->FailWith({::grpc::StatusCode::UNAVAILABLE, "hbs restarting"});
  EXPECT_NE(MinePlugins("x").error().find("hbs restarting"), std::string::npos);
  EXPECT_FALSE(ReportVersion("x", "2.4.2").ok());

  testing::SetNames(nameservice::kHeartbeatNs, {});
  EXPECT_EQ(MineHeartbeatAlive(1, "x").error(), "shortname length to zk node empty");
  EXPECT_EQ(MineKernelLogKeywords("x").error(), "shortname length to zk node empty");
  // The two failing calls were recorded and the two made with an empty list added nothing, hence
  // 2.
  EXPECT_EQ(mine_->seen().size(), 2u);  // no call without a server
}

}  // namespace
}  // namespace agent::grpc
