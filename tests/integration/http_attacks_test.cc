// The agent's HTTP port under hostile callers: a header without end, bodies that would make the
// decoder grow, callers that trickle, and more connections than the port admits. The agent's
// resident set and descriptors stay bounded, well-behaved callers are answered and samples keep
// flowing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "support/files.h"
#include "support/loopback_port.h"
#include "support/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using agent::testsupport::AgentRun;
using agent::testsupport::RawConn;
using agent::testsupport::ReadAllFiles;
using agent::testsupport::ReadFile;
using agent::testsupport::RunConfig;
using agent::testsupport::WaitLong;

constexpr int64_t kMiB = 1 << 20;

// A field of /proc/<pid>/status in kB, as bytes; -1 when absent.
int64_t statusBytes(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(status.substr(at + field.size() + 1)) * 1024;
}

size_t descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Resets the peak of the resident set, so VmHWM shows the peak from now on.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One request on a connection of its own; the whole answer, "" when none came.
std::string ask(int port, const std::string& request, std::chrono::milliseconds quiet = 5s) {
  RawConn c("127.0.0.1", port);
  if (!c.ok() || !c.Send(request)) return "";
  return c.Receive(quiet);
}

bool answersVersion(int port) {
  return ask(port, "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s)
             .find(R"("version":"2.4.2")") != std::string::npos;
}

class HttpAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(run_.StartUpstream(&why)) << why;
    RunConfig rc;
    rc.httpEnabled = true;
    rc.httpPort = port_;
    rc.cpu = 1;
    ASSERT_TRUE(run_.StartAgent(rc));
    ASSERT_TRUE(WaitLong([&] { return answersVersion(port_); }));
    pid_ = run_.agent().pid();
  }
  // Samples arrive at the upstream after `from` (a byte offset of its request log).
  bool stillDelivering(size_t from) {
    return WaitLong([&] { return !run_.Updates(from).empty(); });
  }
  std::string log() { return ReadAllFiles(run_.dir() / "log"); }

  AgentRun run_{"http_attacks"};
  const int port_ = agent::testsupport::FreeLoopbackPort();
  pid_t pid_ = 0;
};

TEST_F(HttpAttacks, HeadBombsAreCutAtTheHeadBound) {
  const int64_t before = statusBytes(pid_, "VmRSS");
  resetPeak(pid_);
  {
    // 256 MiB of one header line, sent while the agent reads: it answers after 64 KiB and
    // closes, so most of it never leaves this process.
    RawConn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send("POST /api/update HTTP/1.1\r\nHost: x\r\nX-Bomb: "));
    const std::string chunk(kMiB, 'a');
    for (int i = 0; i < 256 && c.Send(chunk); ++i) {
    }
    const std::string answer = c.Receive(2s);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431 ", 0) == 0) << answer.substr(0, 100);
  }
  {
    std::string lines = "GET /api/version HTTP/1.1\r\n";
    for (int i = 0; i < 200'000; ++i) lines += "X-A: b\r\n";
    RawConn c("127.0.0.1", port_);
    c.Send(lines);
    const std::string answer = c.Receive(2s);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431 ", 0) == 0) << answer.substr(0, 100);
  }
  const int64_t peak = statusBytes(pid_, "VmHWM");
  EXPECT_LT(peak - before, 16 * kMiB) << "before " << before << " peak " << peak;
  EXPECT_TRUE(answersVersion(port_));
}

TEST_F(HttpAttacks, BodyBombsAreRefusedBeforeTheyGrow) {
  for (const int64_t size : {8 * kMiB, 64 * kMiB - 1024}) {
    SCOPED_TRACE(size);
    std::string body = "[";
    while (static_cast<int64_t>(body.size()) < size - 4) body += "{},";
    body += "{}]";
    const int64_t before = statusBytes(pid_, "VmRSS");
    resetPeak(pid_);
    const std::string answer =
        ask(port_,
            "POST /api/update HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            30s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("value type is not float64 or string"), std::string::npos);
    const int64_t peak = statusBytes(pid_, "VmHWM");
    EXPECT_LE(peak - before, 4 * static_cast<int64_t>(body.size()))
        << "before " << before << " peak " << peak;
  }
  // The same for the whole-request route.
  std::string many = R"({"Token":"t","MetricValues":[)";
  while (many.size() < 8 * kMiB) many += "{},";
  many += "{}]}";
  const std::string answer =
      ask(port_,
          "POST /api/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
              std::to_string(many.size()) + "\r\n\r\n" + many,
          30s);
  EXPECT_NE(answer.find(R"("Message":"Invalid data Format","RetCode":110102)"), std::string::npos)
      << answer.substr(0, 300);
}

TEST_F(HttpAttacks, TricklersDoNotHoldTheListener) {
  std::vector<std::unique_ptr<RawConn>> tricklers;
  for (int i = 0; i < 8; ++i) {
    tricklers.push_back(std::make_unique<RawConn>("127.0.0.1", port_));
    ASSERT_TRUE(tricklers.back()->Send("GET /api/version HTTP/1.1\r\nX-Slow: "));
  }
  // A byte every 2 s from each; the others are answered meanwhile.
  for (int round = 0; round < 4; ++round) {
    for (auto& t : tricklers) t->Send("a");
    EXPECT_TRUE(answersVersion(port_)) << "round " << round;
    std::this_thread::sleep_for(2s);
  }
  // Within their request deadline each is closed.
  for (auto& t : tricklers) {
    EXPECT_EQ(t->Receive(5s), "");
    EXPECT_TRUE(t->closedByPeer());
  }
}

TEST_F(HttpAttacks, IdleFloodLeavesTheAgentItsDescriptors) {
  // This test process holds all the connections: it may use every descriptor it is allowed.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1100) GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " below 1100";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const size_t from = run_.Requests().size();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1020; ++i) idle.push_back(std::make_unique<RawConn>("127.0.0.1", port_));
  std::this_thread::sleep_for(1s);
  // The agent has refused what is over its bound, and goes on reading its files and sending.
  EXPECT_LT(descriptors(pid_), 700u);
  EXPECT_TRUE(stillDelivering(from));
  idle.clear();
  EXPECT_TRUE(WaitLong([&] { return answersVersion(port_); }));
  const std::string logged = log();
  EXPECT_EQ(logged.find("Too many open files"), std::string::npos);
  EXPECT_EQ(logged.find("samples lost"), std::string::npos);
}

}  // namespace
