// The one-shot upload client against a scripted server on loopback: the answer decides the line
// and the status, short bodies stay here, the proxy is never used, the wait and the answer are
// bounded.
#include "http/upload_client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "support/http_server.h"
#include "support/loopback_port.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpExchange;

const std::string kBody = R"([{"metric":"a.b.c","endpoint":"h","value":1,"timestamp":1700000000}])";

// Answers POST /api/update with a fixed status and body, and records what it was sent.
class FakeAgent {
 public:
  FakeAgent(int status, std::string answer) {
    server_.Handle("/api/update", [=, this](HttpExchange& x) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
        method_ = x.request().method;
        body_ = x.request().body;
        contentType_ = x.request().Header("Content-Type");
      }
      x.Respond(status, answer);
    });
  }
  int port() const { return server_.port(); }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string sent() {
    std::lock_guard lock(mu_);
    return method_ + " " + contentType_ + " " + body_;
  }

 private:
  std::mutex mu_;  // guards the four fields below
  int requests_ = 0;
  std::string method_, body_, contentType_;
  testsupport::ScriptedHttpServer server_;  // last: stops before the fields go
};

TEST(PostUpdate, AnswerDecidesOutputAndStatus) {
  struct Case {
    int status;
    std::string answer;
    std::string out;
    int exit;
  };
  const std::vector<Case> cases = {
      {200, "success", "success\n", 0},
      {400, "value type is not float64 or string", "error: value type is not float64 or string\n",
       1},
      {500, "", "error: \n", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    FakeAgent agent(tc.status, tc.answer);
    std::ostringstream out;
    EXPECT_EQ(PostUpdate(kBody, agent.port(), out), tc.exit);
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(agent.requests(), 1);
    EXPECT_EQ(agent.sent(), "POST application/json " + kBody);
  }
}

TEST(PostUpdate, ShortBodyIsRefusedWithoutARequest) {
  FakeAgent agent(200, "success");
  const std::string body(31, 'x');
  std::ostringstream out;
  EXPECT_EQ(PostUpdate(body, agent.port(), out), 1);
  EXPECT_EQ(out.str(), "invalid input " + body + "\n");
  EXPECT_EQ(agent.requests(), 0);

  std::ostringstream out32;
  EXPECT_EQ(PostUpdate(body + "x", agent.port(), out32), 0);  // 32 bytes are sent
  EXPECT_EQ(agent.requests(), 1);
}

TEST(PostUpdate, AgentDownIsAnError) {
  std::ostringstream out;
  const int port = testsupport::FreeLoopbackPort();
  EXPECT_EQ(PostUpdate(kBody, port, out), 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  EXPECT_EQ(out.str(), "error: Post \"" + url +
                           "\": cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST(PostUpdate, ProxySettingsAreNotUsedForTheLocalAgent) {
  FakeAgent agent(200, "success");
  // A proxy on a closed loopback port would make the post fail if it were used.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  const std::map<std::string, std::string> vars = {
      {"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"all_proxy", proxy}};
  PostOptions options;
  options.env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::ostringstream out;
  EXPECT_EQ(PostUpdate(kBody, agent.port(), out, options), 0) << out.str();
  EXPECT_EQ(agent.requests(), 1);
}

TEST(PostUpdate, TheWaitAndTheAnswerAreBounded) {
  testsupport::ScriptedHttpServer agent;
  agent.Handle("/api/update", [](HttpExchange& x) {
    if (x.request().body.find("silent") != std::string::npos) {
      x.Pause(30s);
    } else {
      x.Respond(400, std::string(kMaxUpdateAnswer + 1, 'e'));
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/api/update";
  PostOptions shortWait;
  shortWait.deadline = 200ms;
  std::ostringstream out;
  EXPECT_EQ(PostUpdate(kBody + "silent", agent.port(), out, shortWait), 1);
  EXPECT_EQ(out.str(), "error: Post \"" + url + "\": timed out after 200 ms\n");

  std::ostringstream flooded;
  EXPECT_EQ(PostUpdate(kBody, agent.port(), flooded), 1);
  EXPECT_EQ(flooded.str(), "error: Post \"" + url + "\": answer body over 1048576 bytes\n");
}

}  // namespace
}  // namespace agent::http
