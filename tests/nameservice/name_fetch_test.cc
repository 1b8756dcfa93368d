// Loading names from a real ZooKeeper server on loopback: decoding failures, watches that follow
// changes through the loop, and watches that survive a lost session.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "log/log.h"
#include "nameservice/name_container.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zk_server.h"
#include "zookeeper/zk_pool.h"

namespace agent::nameservice {
namespace {

using testsupport::WaitUntil;
using testsupport::ZkServer;

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// An error gives an empty vector, so an absent name and an empty one look alike here; tests that
// care compare the error text instead.
std::vector<uint32_t> ports(const NameContainer& names, const std::string& shortName) {
  std::vector<uint32_t> out;
  auto batch = names.GetNameBatch(shortName);
  if (batch.ok())
    for (const auto& r : *batch) out.push_back(r.port);
  return out;
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> out;
  // Linux keeps one directory per thread here, named by thread id, with the thread's name in its
  // comm file.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends between the listing and the read adds an empty name, so it still counts.
    out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

// The server and the log directory are shared by the whole suite, so each test works under a node
// path of its own. The clock, loop and executor are new for each test.
class NameFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logDir_ = new testsupport::TempDir("ns_fetch_log");
    // A failed assertion only leaves this function; the server pointer then stays null, which
    // SetUp turns into a failure of each test.
    ASSERT_FALSE(logDir_->path().empty());
    log::InitLogger(logDir_->path().string(), "agent", ".log", 0, "DEBUG");
    auto s = ZkServer::Start();
    ASSERT_TRUE(s.ok()) << s.error();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    {
      // Pooled clients go before the server, so the pool holds none that would go on trying to
      // reach it. The inner block gives the mutex back before the slower deletes.
      std::lock_guard lock(zookeeper::ZkConnPoolMu);
      zookeeper::ZkConnPool.clear();
    }
    delete server_;
    server_ = nullptr;
    delete logDir_;
    logDir_ = nullptr;
  }
  // Stops a test before it uses a server that did not start.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Steps the loop (where the client's watch events arrive) until cond holds.
  bool settles(const std::function<bool()>& cond) {
    // The loop has no thread of its own, so a posted event has an effect only inside RunDue.
    // Waiting on the condition alone would never see a change.
    return WaitUntil([&] {
      loop_.RunDue();
      return cond();
    });
  }

  // Everything the framework logger wrote so far.
  static std::string logged() {
    // Lines may still sit in the logger's buffer, so they are flushed before the files are read.
    log::Flush();
    return testsupport::ReadAllFiles(logDir_->path());
  }

  static ZkServer* server_;
  static testsupport::TempDir* logDir_;
  // The loop is built from the clock, so the clock has to be declared first; members are also
  // destroyed in reverse, which keeps it alive longer than the loop.
  base::SimClock clock_;
  base::ManualLoop loop_{clock_};
  base::InlineExecutor pool_;
};
ZkServer* NameFetchTest::server_ = nullptr;
testsupport::TempDir* NameFetchTest::logDir_ = nullptr;

TEST_F(NameFetchTest, UndecodableChildrenAreSkippedWithOneParseErrorLineEach) {
  ASSERT_TRUE(server_->PutRecord("/three/a", "127.0.0.1", 9001).ok());
  ASSERT_TRUE(server_->PutRecord("/three/b", "127.0.0.2", 9002).ok());
  ASSERT_TRUE(server_->PutRecord("/three/c", "127.0.0.3", -1).ok());  // no port
  // This record decodes well and has both fields, but its host is not one that the address check
  // accepts.
  ASSERT_TRUE(server_->PutRecord("/three/d", "unix:/run/transfer.sock", 9004).ok());

  // The same load with and without a watch; each has its own log text.
  struct Case {
    std::string shortName;
    bool watched;
    std::string line;
    std::string addressLine;
  } cases[] = {
      {"listed", false,
       "[name_container][FetchZkName] parse name node content error, fullNode=/three/c, err=",
       "[name_container][FetchZkName] parse name node content error, fullNode=/three/d, "
       "err=invalid address unix:/run/transfer.sock:9004"},
      {"watched", true, "parse name node content error /three/c ",
       "parse name node content error /three/d invalid address unix:/run/transfer.sock:9004"},
  };
  for (const auto& c : cases) {
    NameContainer names;
    // The log only grows, so cutting off its earlier length leaves the lines of this case alone.
    const std::string before = logged();
    base::Status st =
        c.watched ? names.FetchZkName(server_->ConnStr(), c.shortName, "/three", loop_, pool_)
                  : names.FetchZkListName(server_->ConnStr(), c.shortName, "/three");
    // Children that cannot be used do not fail the load: it reports success and keeps the two good
    // records.
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ports(names, c.shortName), (std::vector<uint32_t>{9001, 9002})) << c.shortName;
    const std::string added = logged().substr(before.size());
    EXPECT_EQ(countOf(added, c.line), 1u) << added;
    EXPECT_EQ(countOf(added, c.addressLine), 1u) << added;
    // Both expected lines contain this phrase, so a total of 2 means that neither good record was
    // reported and no bad one twice.
    EXPECT_EQ(countOf(added, "parse name node content error"), 2u) << added;
  }
}

TEST_F(NameFetchTest, WatchedNameFollowsChildrenUntilEmpty) {
  ASSERT_TRUE(server_->PutRecord("/follow/a", "127.0.0.1", 9001).ok());
  // Opens the pooled connection first, so that the client's own threads are already part of the
  // count below.
  ASSERT_TRUE(zookeeper::GetZkInstance(server_->ConnStr()).ok());
  const size_t threads = threadNames().size();
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName(server_->ConnStr(), "transferns", "/follow", loop_, pool_).ok());
  EXPECT_EQ(ports(names, "transferns"), std::vector<uint32_t>{9001});

  ASSERT_TRUE(server_->PutRecord("/follow/b", "127.0.0.1", 9002).ok());
  // A ZooKeeper watch fires once, so each later step of this test works only if the handler has
  // set a new one.
  EXPECT_TRUE(settles([&] { return ports(names, "transferns").size() == 2; }));
  // The change came through the client's own threads and the loop: no thread per watch.
  const std::vector<std::string> now = threadNames();
  EXPECT_EQ(now.size(), threads);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const auto& name : now) EXPECT_NE(name.rfind("zk-watch", 0), 0u) << name;

  ASSERT_TRUE(server_->DeleteTree("/follow/a").ok());
  ASSERT_TRUE(server_->DeleteTree("/follow/b").ok());
  // The two deletions may arrive as one event or two; the wait covers both by asking only for the
  // final empty state.
  EXPECT_TRUE(settles(
      [&] { return names.GetName("transferns").error() == "shortname length to zk node empty"; }));
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname length to zk node empty");
  // The chain goes on after the name went empty.
  ASSERT_TRUE(server_->PutRecord("/follow/c", "127.0.0.1", 9003).ok());
  // The exact list also shows that neither deleted record came back.
  EXPECT_TRUE(settles([&] { return ports(names, "transferns") == std::vector<uint32_t>{9003}; }));
  EXPECT_NE(logged().find("cat watcher {Type:EventNodeChildrenChanged"), std::string::npos);
}

TEST_F(NameFetchTest, FailedListingKeepsThePreviousList) {
  ASSERT_TRUE(server_->PutRecord("/keep/a", "127.0.0.1", 9001).ok());
  NameContainer names;
  ASSERT_TRUE(names.FetchZkListName(server_->ConnStr(), "heartbeatns", "/keep").ok());
  // The parent node does not exist, so both kinds of load fail at the listing, before there is
  // anything to store.
  EXPECT_FALSE(names.FetchZkListName(server_->ConnStr(), "heartbeatns", "/missing").ok());
  EXPECT_FALSE(names.FetchZkName(server_->ConnStr(), "heartbeatns", "/missing", loop_, pool_).ok());
  // The old address stays in use after both failures: an outdated list serves callers better than
  // none.
  EXPECT_EQ(ports(names, "heartbeatns"), std::vector<uint32_t>{9001});
  EXPECT_NE(logged().find("get children /missing instance error"), std::string::npos);
}

TEST_F(NameFetchTest, UpdateNamesLoadsEveryEntryAndLogsFailures) {
  ASSERT_TRUE(server_->PutRecord("/upd/t/a", "127.0.0.1", 9101).ok());
  ASSERT_TRUE(server_->PutRecord("/upd/h/a", "127.0.0.1", 9102).ok());
  NameContainer names;
  // The third path is never created. Its failure must not keep the other two from loading.
  const NameTable table = {
      {"transferns", "/upd/t"}, {"heartbeatns", "/upd/h"}, {"transfergray", "/upd/none"}};
  // Nothing is returned, so the container and the log are the only places where the outcome shows.
  updateListNames(server_->ConnStr(), table, names);
  EXPECT_EQ(ports(names, "transferns"), std::vector<uint32_t>{9101});
  EXPECT_EQ(ports(names, "heartbeatns"), std::vector<uint32_t>{9102});
  // The name is absent, not empty: a failed first load creates no entry.
  EXPECT_EQ(names.GetName("transfergray").error(), "shortname to zk node empty");
  const std::string text = logged();
  EXPECT_NE(text.find("[nameservice][updateNames]fetch node name error: " +
                      std::string("no node, zk server: ") + server_->ConnStr() +
                      ", short name: transfergray"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[nameservice][updateNames] name container info:"), std::string::npos);
}

// Runs last: it stops and restarts the shared server.
TEST_F(NameFetchTest, WatchesReloadAndKeepFollowingAfterTheSessionIsLost) {
  ASSERT_TRUE(server_->PutRecord("/lost/t/a", "127.0.0.1", 9201).ok());
  ASSERT_TRUE(server_->PutRecord("/lost/h/a", "127.0.0.1", 9301).ok());
  NameContainer names;
  // Both names are watched over the one pooled connection, so losing its session ends both watches
  // together.
  updateNames(server_->ConnStr(), {{"transferns", "/lost/t"}, {"heartbeatns", "/lost/h"}}, names,
              loop_, pool_);
  EXPECT_EQ(ports(names, "transferns"), std::vector<uint32_t>{9201});
  EXPECT_EQ(ports(names, "heartbeatns"), std::vector<uint32_t>{9301});
  // Holding the old client keeps its address from being reused, which makes the pointer comparison
  // below reliable.
  auto before = zookeeper::GetZkInstance(server_->ConnStr());
  ASSERT_TRUE(before.ok());

  ASSERT_TRUE(server_->Stop().ok());
  ASSERT_TRUE(server_->Restart().ok());
  // The server restores its sessions after a restart, so the client would simply resume; the
  // loss of the session is made explicit here.
  ASSERT_TRUE(server_->ExpireSession((*before)->SessionId(), (*before)->SessionPasswd()).ok());
  // This waits without stepping the loop: the pool must replace the lost client by itself.
  EXPECT_TRUE(WaitUntil([&] {
    auto now = zookeeper::GetZkInstance(server_->ConnStr());
    return now.ok() && now->get() != before->get();
  }));

  // The new children are written after the session is gone, so the old watches cannot announce
  // them; the names have to be loaded again over the new client.
  ASSERT_TRUE(server_->PutRecord("/lost/t/b", "127.0.0.1", 9202).ok());
  ASSERT_TRUE(server_->PutRecord("/lost/h/b", "127.0.0.1", 9302).ok());
  EXPECT_TRUE(settles([&] { return ports(names, "transferns").size() == 2; }));
  EXPECT_TRUE(settles([&] { return ports(names, "heartbeatns").size() == 2; }));
  // One line for each watched name. The log covers the whole suite, so the count also relies on no
  // earlier test having lost a session.
  EXPECT_EQ(countOf(logged(), "State:ZOO_EXPIRED_SESSION_STATE"), 2u);
}

}  // namespace
}  // namespace agent::nameservice
