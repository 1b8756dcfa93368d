// The HTTP API as the agent starts it: both listeners answering, the bare-metal relay failing
// to bind on a host without its address and the agent running on, the loopback ip served once,
// a taken port ending the agent, and no port at all with the API switched off.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "agent_run.h"
#include "support/files.h"
#include "support/http_test_client.h"
#include "support/loopback_port.h"

namespace {

using agent::testsupport::AgentRun;
using agent::testsupport::ReadAllFiles;
using agent::testsupport::ReadFile;
using agent::testsupport::RunConfig;
using agent::testsupport::WaitLong;

bool answers(const std::string& host, int port) {
  agent::testsupport::HttpTestClient c(host, port);
  auto r = c.Get("/api/version");
  return r && r->status == 200 && r->body.find(R"("version":"2.4.2")") != std::string::npos;
}

// Standard error before and after its redirection into fatal.log.
std::string plainLines(const AgentRun& run) {
  return ReadFile(run.dir() / "agent.err") + ReadFile(run.dir() / "log" / "fatal.log");
}

class HttpStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(run_.StartUpstream(&why)) << why;
  }
  AgentRun run_{"http_start"};
};

TEST_F(HttpStart, BothListenersServeAndTheRelayFailureIsOnlyLogged) {
  RunConfig rc;
  rc.httpEnabled = true;
  rc.httpPort = agent::testsupport::FreeLoopbackPort();
  const std::string port = std::to_string(rc.httpPort);
  ASSERT_TRUE(run_.StartAgent(rc));
  ASSERT_TRUE(WaitLong([&] { return answers("127.0.0.42", rc.httpPort); }));
  EXPECT_TRUE(answers("127.0.0.1", rc.httpPort));
  EXPECT_TRUE(WaitLong([&] {
    return plainLines(run_).find("[INFO][http][StartHttp] http listening 127.0.0.42:" + port +
                                 " 127.0.0.1:" + port) != std::string::npos;
  })) << plainLines(run_);
  // This host has no 192.168.101.1: the relay's bind fails, both lines are logged, the agent
  // runs on.
  EXPECT_TRUE(WaitLong([&] {
    const std::string log = ReadAllFiles(run_.dir() / "log");
    return log.find("[http][startHttp4BareMetal] http server listen 192.168.101.1:" + port +
                    " failed, err: listen tcp 192.168.101.1:" + port + ": bind: ") !=
               std::string::npos &&
           log.find("[http][StartHttp] listen address: 127.0.0.42:" + port +
                    " for BareMetal failed, err: ") != std::string::npos;
  })) << ReadAllFiles(run_.dir() / "log");
  EXPECT_FALSE(run_.agent().Ended());
  EXPECT_TRUE(answers("127.0.0.1", rc.httpPort));
}

TEST_F(HttpStart, LoopbackIpIsServedOnce) {
  RunConfig rc;
  rc.ip = "127.0.0.1";
  rc.httpEnabled = true;
  rc.httpPort = agent::testsupport::FreeLoopbackPort();
  ASSERT_TRUE(run_.StartAgent(rc));
  ASSERT_TRUE(WaitLong([&] { return answers("127.0.0.1", rc.httpPort); }));
  // Still running a moment later: the shared address did not end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(run_.agent().Ended()) << plainLines(run_);
  EXPECT_EQ(plainLines(run_).find("[ERROR][http][StartHttp]"), std::string::npos);
}

TEST_F(HttpStart, TakenPortEndsTheAgent) {
  // 127.0.0.1:<its port> is in use, shareable: only an agent that asked to share it could bind.
  agent::testsupport::LoopbackListener taken(true);
  ASSERT_NE(taken.port(), 0);
  RunConfig rc;
  rc.httpEnabled = true;
  rc.httpPort = taken.port();
  ASSERT_TRUE(run_.StartAgent(rc));
  int status = 0;
  ASSERT_TRUE(WaitLong([&] { return run_.agent().Ended(&status); })) << plainLines(run_);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(plainLines(run_).find("[ERROR][http][StartHttp] listen tcp 127.0.0.1:" +
                                  std::to_string(taken.port()) + ": bind: "),
            std::string::npos)
      << plainLines(run_);
}

TEST_F(HttpStart, DisabledOpensNoPort) {
  RunConfig rc;
  rc.httpEnabled = false;
  rc.httpPort = agent::testsupport::FreeLoopbackPort();
  ASSERT_TRUE(run_.StartAgent(rc));
  ASSERT_TRUE(WaitLong([&] {
    return ReadFile(run_.dir() / "agent.out").find("start agent success") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answers("127.0.0.1", rc.httpPort));
  EXPECT_FALSE(answers("127.0.0.42", rc.httpPort));
  EXPECT_EQ(plainLines(run_).find("http listening"), std::string::npos);
}

}  // namespace
