// What the client takes from a peer is bounded: one deadline over every phase, the answer's head
// and its body; and a peer that hangs up mid-request ends the request, not the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "collect.h"
#include "http_client/client.h"
#include "support/http_server.h"
#include "support/loopback_port.h"
#include "support/wait.h"

namespace agent::http_client {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpExchange;
using testsupport::ScriptedHttpServer;

// Sends head, then piece every gap until the client has gone or the server stops.
void trickle(HttpExchange& x, const std::string& head, const std::string& piece,
             std::chrono::milliseconds gap) {
  if (!x.Send(head)) return;
  while (x.Pause(gap) && x.Send(piece)) {
  }
}

// Sends head, then piece as fast as the client takes it until it has gone.
void flood(HttpExchange& x, const std::string& head, const std::string& piece) {
  if (!x.Send(head)) return;
  while (x.Send(piece)) {
  }
}

constexpr char kOkHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("/silent", [](HttpExchange& x) { x.Pause(30s); });
    server_.Handle("/trickle-head", [](HttpExchange& x) {
      trickle(x, "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 20ms);
    });
    server_.Handle("/trickle-body",
                   [](HttpExchange& x) { trickle(x, std::string(kOkHead) + "\r\n", "x", 20ms); });
    server_.Handle("/endless-line", [](HttpExchange& x) {
      flood(x, std::string(kOkHead) + "X-Long: ", std::string(16384, 'a'));
    });
    server_.Handle("/many-lines", [](HttpExchange& x) {
      std::string lines;
      for (int i = 0; i < 200000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
      x.Send(kOkHead + lines + "\r\n");
    });
    // A head just under the bound is read.
    server_.Handle("/large-head", [](HttpExchange& x) {
      const std::string start = std::string(kOkHead) + "Content-Length: 2\r\nX-Fill: ";
      x.Send(start + std::string(kMaxHead - start.size() - 6, 'f') + "\r\n\r\nok");
    });
    server_.Handle("/announced", [](HttpExchange& x) {
      x.Send(std::string(kOkHead) + "Content-Length: 1073741824\r\n\r\n");
      x.Pause(30s);
    });
    server_.Handle("/to-close", [](HttpExchange& x) {
      flood(x, std::string(kOkHead) + "\r\n", std::string(16384, 'b'));
    });
    server_.Handle("/chunked", [](HttpExchange& x) {
      flood(x, std::string(kOkHead) + "Transfer-Encoding: chunked\r\n\r\n",
            "4000\r\n" + std::string(16384, 'c') + "\r\n");
    });
    server_.Handle("/exact", [](HttpExchange& x) { x.Respond(200, std::string(1000, 'e')); });
  }

  ScriptedHttpServer server_;
};

TEST_F(BoundsTest, OneDeadlineEndsEveryPhase) {
  // A lookup that never comes back (released at the end, so its thread ends).
  std::promise<void> release;
  auto released = release.get_future().share();
  RequestOptions hanging;
  hanging.lookup = [released](const std::string&) -> base::Result<std::vector<std::string>> {
    released.wait();
    return base::Status::Error("released");
  };
  testsupport::LoopbackListener backlog;  // connects, never accepts
  ASSERT_NE(backlog.port(), 0);
  const std::string backlogUrl = "http://127.0.0.1:" + std::to_string(backlog.port()) + "/";

  struct Case {
    const char* what;
    std::function<base::Result<int>(const BodySink&)> call;
  };
  const std::string big(8 << 20, 'p');
  const Case cases[] = {
      {"lookup", [&](const BodySink& s) { return Get("http://slow.test/", 200ms, s, hanging); }},
      {"backlog", [&](const BodySink& s) { return Get(backlogUrl, 200ms, s); }},
      {"request write", [&](const BodySink& s) { return Post(backlogUrl, 200ms, "x", big, s); }},
      {"silence", [&](const BodySink& s) { return Get(server_.Url("/silent"), 200ms, s); }},
      {"head", [&](const BodySink& s) { return Get(server_.Url("/trickle-head"), 200ms, s); }},
      {"body", [&](const BodySink& s) { return Get(server_.Url("/trickle-body"), 200ms, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collected body;
    const auto start = std::chrono::steady_clock::now();
    auto got = c.call(body.Sink());
    EXPECT_EQ(got.error(), "timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // only against a hang
  }
  release.set_value();

  // Every single read of the trickle is quick; only the overall deadline ends it, after some of
  // the body arrived.
  Collected some;
  EXPECT_EQ(Get(server_.Url("/trickle-body"), 300ms, some.Sink()).error(),
            "timed out after 300 ms");
  EXPECT_GT(some.body.size(), 0u);
  // Without a sink the head is enough.
  auto got = Get(server_.Url("/trickle-body"), 300ms, nullptr);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 200);
}

TEST_F(BoundsTest, TheAnswerHeadIsBounded) {
  for (const char* path : {"/endless-line", "/many-lines"}) {
    SCOPED_TRACE(path);
    auto got = Get(server_.Url(path), 20s, Collected().Sink());
    EXPECT_EQ(got.error(), "answer head over 65536 bytes");
    // The head alone is bounded too.
    EXPECT_EQ(Get(server_.Url(path), 20s, nullptr).error(), "answer head over 65536 bytes");
  }
  Collected body;
  auto got = Get(server_.Url("/large-head"), 5s, body.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "ok");
}

TEST_F(BoundsTest, TheBodyIsBoundedAnnouncedOrNot) {
  RequestOptions options;
  options.maxBody = 1000;
  for (const char* path : {"/announced", "/to-close", "/chunked"}) {
    SCOPED_TRACE(path);
    Collected body;
    auto got = Get(server_.Url(path), 20s, body.Sink(), options);
    EXPECT_EQ(got.error(), "answer body over 1000 bytes");
    EXPECT_LE(body.body.size(), 1000u);
  }
  // Up to the bound is fine; the status alone needs no body at all.
  Collected exact;
  auto got = Get(server_.Url("/exact"), 5s, exact.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(exact.body.size(), 1000u);
  got = Get(server_.Url("/announced"), 5s, nullptr, options);
  ASSERT_TRUE(got.ok()) << got.error();
  // A receiver that has had enough ends the transfer.
  int pieces = 0;
  got = Get(server_.Url("/to-close"), 20s, [&](const char*, size_t) { return ++pieces < 3; });
  EXPECT_EQ(got.error(), "stopped by the receiver");
  EXPECT_EQ(pieces, 3);
}

TEST(HttpClientPeer, HangingUpMidRequestIsAnErrorNotASignal) {
  // Accepts every connection and closes it unread, so the client's writes meet a reset.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread closer([fd] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto got =
      Post(url, 20s, "application/octet-stream", std::string(16 << 20, 'z'), Collected().Sink());
  EXPECT_FALSE(got.ok());  // and the process is still here
  ::shutdown(fd, SHUT_RDWR);
  closer.join();
  ::close(fd);
}

}  // namespace
}  // namespace agent::http_client
