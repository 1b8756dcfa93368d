// The test server helper itself: serves, keeps its data across a restart, ends sessions.
#include "support/zk_server.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "namenode.pb.h"

namespace agent::testsupport {
namespace {

// Takes one server through its whole life, with a client session of its own beside the helper's
// private one. It stores a complete and an incomplete record, restarts the server, ends the
// client's session, deletes the tree and destroys the server. The order matters: the restart has
// to leave both nodes and the client's session for the later steps.
TEST(ZkServerTest, NodesSurviveRestartAndSessionsCanBeEnded) {
  auto server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.error();
  ZkServer& zk = **server;
  ASSERT_TRUE(zk.PutRecord("/ns/svc/a", "127.0.0.1", 8433).ok());
  ASSERT_TRUE(zk.PutRecord("/ns/svc/b", "127.0.0.2", -1).ok());

  zhandle_t* client = ConnectAndWait(zk.ConnStr(), 10000);
  ASSERT_NE(client, nullptr);
  char buf[256];
  int len = sizeof buf;
  ASSERT_EQ(zoo_get(client, "/ns/svc/a", 0, buf, &len, nullptr), ZOK);
  tolvik3::NameNodeContent rec;
  ASSERT_TRUE(rec.ParseFromArray(buf, len));
  EXPECT_EQ(rec.ip(), "127.0.0.1");
  EXPECT_EQ(rec.port(), 8433u);
  // zoo_get has set len to the size of the first record, so the full capacity must be given again.
  len = sizeof buf;
  ASSERT_EQ(zoo_get(client, "/ns/svc/b", 0, buf, &len, nullptr), ZOK);
  EXPECT_FALSE(rec.ParseFromArray(buf, len)) << "a record without port must not decode";

  const int port = zk.port();
  ASSERT_TRUE(zk.Restart().ok());
  EXPECT_EQ(zk.port(), port);
  auto children = zk.Children("/ns/svc");
  ASSERT_TRUE(children.ok()) << children.error();
  EXPECT_EQ(children->size(), 2u);

  // The old session survives a quick restart; ending it is an explicit step.
  const clientid_t* id = zoo_client_id(client);
  // The id points into the client's handle, so it is used before zookeeper_close.
  ASSERT_TRUE(zk.ExpireSession(id->client_id, std::string(id->passwd, sizeof id->passwd)).ok());
  for (int i = 0; i < 1000 && zoo_state(client) != ZOO_EXPIRED_SESSION_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zoo_state(client), ZOO_EXPIRED_SESSION_STATE);
  zookeeper_close(client);

  ASSERT_TRUE(zk.DeleteTree("/ns").ok());
  EXPECT_FALSE(zk.Children("/ns").ok());
  const std::string dir = zk.dataDir();
  // This destroys the server and leaves zk dangling, which is why dir was copied first.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace agent::testsupport
