// Name-service start-up against a real ZooKeeper server: the name table from the configuration,
// the initial load, and the periodic reload on the loop that follows the current zk setting.
#include "nameservice/name_service.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/loopback_port.h"
#include "support/zk_server.h"
#include "zookeeper/zk_pool.h"

namespace agent::nameservice {
namespace {

using namespace std::chrono_literals;
using testsupport::ZkServer;

// The paths match the records that the suite stores on the server, so only the server address and
// the gray path vary between tests.
std::shared_ptr<config::GlobalConfig> configFor(const std::string& zk, const std::string& gray) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Zk = zk;
  cfg->Heartbeat.Ns = "/ns/hbs";
  cfg->Transfer.Ns = "/ns/transfer";
  cfg->Transfer.Gray = gray;
  return cfg;
}

TEST(NameTableTest, GrayEntryOnlyWhenConfigured) {
  // The whole table is compared, so an extra entry with an empty path would fail too. The server
  // address does not enter the table, which is why "z" will do.
  EXPECT_EQ(BuildNameTable(*configFor("z", "")),
            (nameservice::NameTable{{"heartbeatns", "/ns/hbs"}, {"transferns", "/ns/transfer"}}));
  // at throws when the key is absent, so a missing entry fails the test as well.
  EXPECT_EQ(BuildNameTable(*configFor("z", "/ns/gray")).at("transfergray"), "/ns/gray");
}

class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = ZkServer::Start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s).release();
    // The tests below only read these records, so one set serves them all in any order.
    ASSERT_TRUE(server_->PutRecord("/ns/hbs/a", "127.0.0.1", 6030).ok());
    ASSERT_TRUE(server_->PutRecord("/ns/transfer/a", "127.0.0.1", 8433).ok());
    ASSERT_TRUE(server_->PutRecord("/ns/gray/a", "127.0.0.1", 8434).ok());
  }
  static void TearDownTestSuite() {
    {
      // The pool is emptied under its mutex before the server is deleted, so no pooled client
      // outlives the server it talks to.
      std::lock_guard lock(zookeeper::ZkConnPoolMu);
      zookeeper::ZkConnPool.clear();
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  static ZkServer* server_;
  base::SimClock clock;
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
};
ZkServer* NameServiceTest::server_ = nullptr;

TEST_F(NameServiceTest, StartUpWithoutGrayRegistersNoGrayName) {
  // The configuration has to be published first: InitNameService is not handed one and reads the
  // current one.
  config::Publish(configFor(server_->ConnStr(), ""));
  nameservice::NameContainer names;
  // The reload writes to the container through the pointer given here. It is declared after the
  // container and so destroyed before it, an order to keep.
  auto reload = InitNameService(loop, pool, {&names});
  // The loop has not been stepped yet, so these values can only come from the load made inside
  // InitNameService.
  EXPECT_EQ(names.GetName("heartbeatns").value(), std::make_pair(std::string("127.0.0.1"), 6030u));
  EXPECT_EQ(names.GetName("transferns").value(), std::make_pair(std::string("127.0.0.1"), 8433u));
  // The error for an absent name, not an empty one: without a gray path the name is not even in
  // the table.
  EXPECT_EQ(names.GetName("transfergray").error(), "shortname to zk node empty");
}

TEST_F(NameServiceTest, StartUpWithGrayLoadsIt) {
  config::Publish(configFor(server_->ConnStr(), "/ns/gray"));
  nameservice::NameContainer names;
  auto reload = InitNameService(loop, pool, {&names});
  EXPECT_EQ(names.GetName("transfergray").value(), std::make_pair(std::string("127.0.0.1"), 8434u));
}

TEST_F(NameServiceTest, StartUpGoesOnWhenNothingLoadsAndTheReloadFollowsTheCurrentZk) {
  zookeeper::SetConnectCheckPeriod(10ms);
  // A port that was just found free has no listener, so the first load cannot connect.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  config::Publish(configFor(closed, ""));
  nameservice::NameContainer names;
  auto reload = InitNameService(loop, pool, {&names});
  // InitNameService came back although nothing loaded, and the names are absent until a round
  // succeeds.
  EXPECT_EQ(names.GetName("transferns").error(), "shortname to zk node empty");

  // A reloaded configuration names the working ensemble; the next round uses it.
  config::Publish(configFor(server_->ConnStr(), ""));
  // Runs what is already due at time 0, so that the waiting time is measured from there.
  loop.RunDue();
  clock.Advance(299s);
  loop.RunDue();
  // At 299 s no round has run, and the names are still absent: publishing a configuration does not
  // start a load by itself.
  EXPECT_EQ(reload->Runs(), 0u);
  EXPECT_EQ(names.GetName("transferns").error(), "shortname to zk node empty");
  // Completes the period of 300 s.
  clock.Advance(1s);
  loop.RunDue();
  EXPECT_EQ(reload->Runs(), 1u);
  // The round reached the working server, so it read the configuration when it ran and did not
  // keep the one from start-up.
  EXPECT_EQ(names.GetName("transferns").value(), std::make_pair(std::string("127.0.0.1"), 8433u));
  EXPECT_EQ(names.GetName("heartbeatns").value(), std::make_pair(std::string("127.0.0.1"), 6030u));
  // The next round one period after this one ended.
  clock.Advance(299s);
  loop.RunDue();
  // 599 s since the start, 299 s since the first round: still one run.
  EXPECT_EQ(reload->Runs(), 1u);
  clock.Advance(1s);
  loop.RunDue();
  // The second round is due at 600 s, so the reload arms itself again after each of these rounds.
  EXPECT_EQ(reload->Runs(), 2u);
}

}  // namespace
}  // namespace agent::nameservice
