// The one-shot upload client against a small HTTP server on loopback.
#include "http/upload_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "support/loopback_port.h"

namespace agent::http {
namespace {

const std::string kBody = R"([{"metric":"a.b.c","endpoint":"h","value":1,"timestamp":1700000000}])";

// Answers POST /api/update with a fixed status and body, and records what it was sent.
class FakeAgent {
 public:
  FakeAgent(int status, std::string answer) {
    server_.Post("/api/update", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      body_ = req.body;
      contentType_ = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(answer, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAgent() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards the three fields below
  int requests_ = 0;
  std::string body_, contentType_;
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
    EXPECT_EQ(agent.body(), kBody);
    EXPECT_EQ(agent.contentType(), "application/json");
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
  EXPECT_EQ(PostUpdate(kBody, testsupport::FreeLoopbackPort(), out), 1);
  EXPECT_EQ(out.str().rfind("error: ", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("127.0.0.1"), std::string::npos) << out.str();
}

TEST(PostUpdate, ProxySettingsAreNotUsedForTheLocalAgent) {
  FakeAgent agent(200, "success");
  // A proxy on a closed loopback port would make the post fail if it were used.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  std::ostringstream out;
  const int status = PostUpdate(kBody, agent.port(), out);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(status, 0) << out.str();
  EXPECT_EQ(agent.requests(), 1);
}

}  // namespace
}  // namespace agent::http
