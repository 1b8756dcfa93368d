// One listener on loopback under callers that break its bounds: a head without end, bytes
// trickled, connections left idle or opened by the hundred, bodies announced too large, and the
// well-behaved caller who must still be answered meanwhile.
#include "http/listener.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "api_env.h"
#include "http/answer.h"
#include "support/loopback_port.h"
#include "support/raw_conn.h"
#include "support/wait.h"

namespace agent::http::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;

class ListenerTest : public ::testing::Test {
 protected:
  void Serve(Limits limits = {}) {
    port_ = testsupport::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    served_ = std::make_unique<Served>(
        "127.0.0.1", port_,
        [](Router& r) {
          r.Get("/ping", [](const Request&, Response& res) { AnswerText(res, 200, "pong"); });
          r.Post(
              "/echo",
              [](const Request& req, Response& res) {
                if (!req.bodyError.empty()) return AnswerText(res, 400, req.bodyError);
                AnswerText(res, 200, std::to_string(req.body.size()));
              },
              Runs::kOnPool);
        },
        limits);
    ASSERT_TRUE(served_->ok());
  }
  // A newcomer's request is answered at once.
  bool Answers() {
    ApiClient c("127.0.0.1", port_);
    c.set_timeout(3s);
    auto r = c.Get("/ping");
    return r && r->body == "pong";
  }
  size_t Open() { return served_->listener().Connections(); }

  int port_ = 0;
  std::unique_ptr<Served> served_;
};

TEST_F(ListenerTest, HeadOverTheBoundIsRefusedAndClosed) {
  Serve();
  const struct {
    const char* name;
    std::string head;
  } bombs[] = {
      {"one endless header line", "GET /ping HTTP/1.1\r\nX-Bomb: " + std::string(256 << 10, 'a')},
      {"header lines without end", "GET /ping HTTP/1.1\r\n" +
                                       [] {
                                         std::string lines;
                                         for (int i = 0; i < 200'000; ++i) lines += "X-A: b\r\n";
                                         return lines;
                                       }()},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    RawConn c("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    c.Send(b.head);  // may be cut off by the close
    const std::string answer = c.Receive();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(Answers());
}

TEST_F(ListenerTest, MalformedRequestLineGets400) {
  Serve();
  RawConn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  const std::string answer = c.Receive();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_TRUE(c.closedByPeer());
}

// Callers that send a byte now and then hold no thread: a newcomer is answered while they
// trickle, and each trickler is closed at the request deadline.
TEST_F(ListenerTest, TricklersNeitherBlockOthersNorOutliveTheDeadline) {
  Limits limits;
  limits.requestDeadline = 1500ms;
  Serve(limits);
  std::vector<std::unique_ptr<RawConn>> tricklers;
  for (int i = 0; i < 32; ++i) {
    tricklers.push_back(std::make_unique<RawConn>("127.0.0.1", port_));
    ASSERT_TRUE(tricklers.back()->Send("GET /ping HTTP/1.1\r\nX-Slow: "));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& t : tricklers) t->Send("a");
    EXPECT_TRUE(Answers()) << "round " << round;
    std::this_thread::sleep_for(200ms);
  }
  // Past the deadline every trickler has been closed without an answer.
  for (auto& t : tricklers) {
    EXPECT_EQ(t->Receive(), "");
    EXPECT_TRUE(t->closedByPeer());
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Open() == 0; }, 5s));
}

// Idle connections beyond the listener's bound are closed at once; the others at the end of the
// idle time; a caller is answered once places are free.
TEST_F(ListenerTest, IdleConnectionsAreBoundedAndExpire) {
  Limits limits;
  limits.maxConnections = 16;
  limits.requestDeadline = 3s;
  Serve(limits);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConn>("127.0.0.1", port_));
    ASSERT_TRUE(idle.back()->ok());
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Open() == 16; }, 5s)) << Open();
  // The 24 beyond the bound were closed without a byte; the 16 stay until their deadline.
  int closedAtOnce = 0;
  for (auto& c : idle) {
    if (c->Receive(20ms).empty() && c->closedByPeer()) ++closedAtOnce;
  }
  EXPECT_EQ(closedAtOnce, 24);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Open() == 0; }, 5s)) << Open();
  EXPECT_TRUE(Answers());
}

// One caller address holds at most maxPerAddress connections (loopback callers are held to the
// listener's bound only; here they count like any other address).
TEST_F(ListenerTest, OneAddressHoldsAtMostItsShare) {
  Limits limits;
  limits.maxPerAddress = 4;
  limits.perAddressOnLoopback = true;
  Serve(limits);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 6; ++i) held.push_back(std::make_unique<RawConn>("127.0.0.1", port_));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Open() == 4; }, 5s)) << Open();
  EXPECT_FALSE(Answers());
  held.clear();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Answers(); }, 5s));
}

TEST_F(ListenerTest, KeptAliveConnectionEndsAfterTheIdleTime) {
  Limits limits;
  limits.idle = 300ms;
  Serve(limits);
  RawConn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = c.Receive(2s);
  EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
  EXPECT_TRUE(c.closedByPeer());  // closed by the idle time, not by the request
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  Serve();
  RawConn c("127.0.0.1", port_);
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz"));
  const std::string answers = c.Receive();
  const size_t three = answers.find("\r\n\r\n3");
  const size_t pong = answers.find("\r\n\r\npong");
  const size_t one = answers.find("\r\n\r\n1");
  ASSERT_NE(three, std::string::npos) << answers;
  ASSERT_NE(pong, std::string::npos) << answers;
  ASSERT_NE(one, std::string::npos) << answers;
  EXPECT_LT(three, pong);
  EXPECT_LT(pong, one);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ListenerTest, BodiesOverTheBound) {
  Limits limits;
  limits.maxBody = 1000;
  Serve(limits);
  {
    // Announced too large: answered before a byte of it is sent, then closed.
    RawConn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"));
    const std::string answer = c.Receive();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked past the bound.
    RawConn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    c.Send("3e8\r\n" + std::string(1000, 'a') + "\r\n");
    c.Send("2\r\nbb\r\n0\r\n\r\n");
    const std::string answer = c.Receive();
    EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // At the bound, with the go-ahead asked for first.
    RawConn c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.Receive(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send(std::string(1000, 'a')));
    const std::string answer = c.Receive(500ms);
    EXPECT_NE(answer.find("\r\n\r\n1000"), std::string::npos) << answer;
  }
}

// A body that stops coming holds its connection until the request deadline only.
TEST_F(ListenerTest, BodyThatStopsComingEndsAtTheDeadline) {
  Limits limits;
  limits.requestDeadline = 500ms;
  Serve(limits);
  RawConn c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(c.Receive(), "");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Open() == 0; }, 5s));
}

}  // namespace
}  // namespace agent::http::testing
