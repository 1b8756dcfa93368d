// The HTTP client against scripted servers on loopback: status, fields and a streamed body,
// redirects followed, limited and kept away from this host, addresses tried in turn, and a
// proxy named by an injected environment.
#include "http_client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "collect.h"
#include "support/http_server.h"
#include "support/loopback_port.h"

namespace agent::http_client {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpExchange;
using testsupport::ScriptedHttpServer;

const std::string kBig = [] {
  std::string s;
  for (int i = 0; s.size() < 1024 * 1024; ++i) s += std::to_string(i) + ",";
  s.resize(1024 * 1024);
  return s;
}();

// Sends body in chunks of the chunked transfer coding.
void sendChunked(HttpExchange& x, const std::string& body, size_t piece) {
  if (!x.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    if (!x.Send(size) || !x.Send(part) || !x.Send("\r\n")) return;
  }
  x.Send("0\r\n\r\n");
}

// The redirect rule with 127.0.0.1 let through, so that chains can be followed on loopback.
std::optional<std::string> allowLoopbackOne(const std::string& address) {
  if (address == "127.0.0.1") return std::nullopt;
  return RedirectRule()(address);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("/big", [](HttpExchange& x) { sendChunked(x, kBig, 16384); });
    server_.Handle("/missing", [](HttpExchange& x) { x.Respond(404, "no such file"); });
    // Tells what it was sent.
    server_.Handle("/echo", [](HttpExchange& x) {
      const auto& r = x.request();
      x.Respond(200,
                r.method + " host=" + r.Header("Host") + " type=" + r.Header("Content-Type") +
                    " test=" + r.Header("X-Test") + " body=" + r.body,
                "text/plain", {{"X-Answer", "yes"}});
    });
    // A chain: a relative, an absolute and a root-relative Location.
    redirect("/r1", 302, "r2");
    redirect("/r2", 301, server_.Url("/r3?x=1"));
    redirect("/r3", 307, "/final?via=r3");
    server_.Handle("/final",
                   [](HttpExchange& x) { x.Respond(200, "done: " + x.request().target); });
    redirect("/loop", 302, "/loop");
    redirect("/to-ftp", 302, "ftp://127.0.0.1/x");
    redirect("/to-self", 302, server_.Url("/secret"));
    redirect("/to-name", 302, "http://rebind.test:" + std::to_string(server_.port()) + "/final");
    server_.Handle("/secret", [](HttpExchange& x) { x.Respond(200, "secret"); });
  }

  void redirect(const std::string& path, int status, const std::string& location) {
    server_.Handle(path, [=](HttpExchange& x) {
      x.Respond(status, "moved", "text/plain", {{"Location", location}});
    });
  }

  ScriptedHttpServer server_;
};

TEST_F(HttpClientTest, StatusFieldsAndStreamedBody) {
  Collected big;
  auto got = Get(server_.Url("/big"), 5s, big.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 200);
  EXPECT_EQ(big.body, kBig);
  EXPECT_GT(big.pieces, 1);

  // Any status comes back as a value, with its body.
  Collected missing;
  got = Get(server_.Url("/missing"), 5s, missing.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 404);
  EXPECT_EQ(missing.body, "no such file");

  // A POST with fields of the caller's; the answer's fields come back.
  Headers answer;
  RequestOptions options;
  options.headers = {{"X-Test", "1"}};
  options.answerHeaders = &answer;
  Collected echo;
  got = Post(server_.Url("/echo"), 5s, "application/json", "[1]", echo.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(echo.body, "POST host=127.0.0.1:" + std::to_string(server_.port()) +
                           " type=application/json test=1 body=[1]");
  EXPECT_NE(std::find(answer.begin(), answer.end(),
                      std::pair<std::string, std::string>("X-Answer", "yes")),
            answer.end());

  // A field that would end the head early is refused before anything is sent.
  options.headers = {{"X-Test", "1\r\nX-Injected: 1"}};
  got = Get(server_.Url("/echo"), 5s, echo.Sink(), options);
  EXPECT_EQ(got.error(), "bad request header \"X-Test\"");
  EXPECT_EQ(server_.Hits("/echo"), 1);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAskedAndWithinTheLimit) {
  RequestOptions follow;
  follow.followRedirects = true;
  follow.redirectRule = allowLoopbackOne;
  Collected chain;
  auto got = Get(server_.Url("/r1"), 5s, chain.Sink(), follow);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 200);
  EXPECT_EQ(chain.body, "done: /final?via=r3");  // the redirects' own bodies never reach the sink
  EXPECT_EQ(server_.Hits("/r2") + server_.Hits("/r3") + server_.Hits("/final"), 3);

  // Not asked to follow, or a POST: the redirect itself is the answer.
  got = Get(server_.Url("/r1"), 5s, Collected().Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 302);
  got = Post(server_.Url("/r1"), 5s, "text/plain", "x", Collected().Sink(), follow);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 302);
  EXPECT_EQ(server_.Hits("/r2"), 1);

  follow.maxRedirects = 3;
  got = Get(server_.Url("/loop"), 5s, Collected().Sink(), follow);
  EXPECT_EQ(got.error(), "stopped after 3 redirects");
  EXPECT_EQ(server_.Hits("/loop"), 4);
  follow.maxRedirects = 50;  // never more than kMaxRedirects
  got = Get(server_.Url("/loop"), 5s, Collected().Sink(), follow);
  EXPECT_EQ(got.error(), "stopped after 10 redirects");
}

TEST_F(HttpClientTest, RedirectsNeverLeadBackToThisHost) {
  RequestOptions follow;
  follow.followRedirects = true;
  follow.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "rebind.test") return std::vector<std::string>{"192.0.2.1", "127.0.0.1"};
    return base::Status::Error("cannot resolve " + host + ": unknown");
  };
  // The first URL may be local; where it redirects may not, by address or by name.
  auto got = Get(server_.Url("/to-self"), 5s, Collected().Sink(), follow);
  EXPECT_EQ(got.error(), "redirect refused: 127.0.0.1 is a loopback address");
  got = Get(server_.Url("/to-name"), 5s, Collected().Sink(), follow);
  EXPECT_EQ(got.error(), "redirect refused: rebind.test is 127.0.0.1, a loopback address");
  EXPECT_EQ(server_.Hits("/secret") + server_.Hits("/final"), 0);

  Collected body;
  got = Get(server_.Url("/to-ftp"), 5s, body.Sink(), follow);
  EXPECT_EQ(got.error(), "redirect refused: unsupported scheme \"ftp\" (http and https only)");
  EXPECT_EQ(body.pieces, 0);
  // A URL refused from the start sends nothing at all.
  EXPECT_EQ(Get("file:///etc/hostname", 5s, body.Sink()).error(),
            "unsupported scheme \"file\" (http and https only)");
}

TEST_F(HttpClientTest, ARedirectConnectsToTheAddressItChecked) {
  // A name that answers the check with an allowed address and any later lookup with another
  // (where nothing listens): only one lookup per hop may happen.
  std::atomic<int> lookups{0};
  RequestOptions follow;
  follow.followRedirects = true;
  follow.redirectRule = allowLoopbackOne;
  follow.lookup = [&lookups](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host != "rebind.test") return base::Status::Error("cannot resolve " + host);
    return std::vector<std::string>{++lookups == 1 ? "127.0.0.1" : "127.0.0.3"};
  };
  Collected body;
  auto got = Get(server_.Url("/to-name"), 5s, body.Sink(), follow);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "done: /final");
  EXPECT_EQ(lookups, 1);
}

TEST_F(HttpClientTest, AddressesAreTriedInTurnWhileTheyRefuse) {
  RequestOptions options;
  options.lookup = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};  // nothing listens on the first
  };
  Collected echo;
  auto got =
      Get("http://two.test:" + std::to_string(server_.port()) + "/echo", 5s, echo.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_NE(echo.body.find("GET host=two.test:" + std::to_string(server_.port()) + " "),
            std::string::npos);

  const int port = testsupport::FreeLoopbackPort();
  got = Get("http://127.0.0.1:" + std::to_string(port) + "/x", 5s, Collected().Sink());
  EXPECT_EQ(got.error(), "cannot connect to 127.0.0.1:" + std::to_string(port));

  // The system's lookup: the name stays in the Host field.
  got = Get("http://localhost:" + std::to_string(server_.port()) + "/echo", 5s, echo.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_NE(echo.body.find("host=localhost:" + std::to_string(server_.port()) + " "),
            std::string::npos);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  // Answers every request itself and records what it was asked; it never dials anything.
  ScriptedHttpServer proxy;
  std::mutex mu;
  std::vector<std::string> targets;
  std::string auth;
  proxy.Handle("*", [&](HttpExchange& x) {
    {
      std::lock_guard lock(mu);
      targets.push_back(x.request().target);
      auth = x.request().Header("Proxy-Authorization");
    }
    const std::string& t = x.request().target;
    if (t == "http://origin.test/to-internal") {
      x.Respond(302, "", "text/plain", {{"Location", "http://internal.test/x"}});
    } else if (t == "http://origin.test/to-public") {
      x.Respond(302, "", "text/plain", {{"Location", "http://public.test/x"}});
    } else if (t == "http://origin.test/to-nowhere") {
      x.Respond(302, "", "text/plain", {{"Location", "http://nowhere.test/x"}});
    } else {
      x.Respond(200, "via proxy");
    }
  });
  std::map<std::string, std::string> vars;
  RequestOptions options;
  options.env = EnvOf(vars);

  // The origin is a closed port: only the proxy can answer.
  vars["http_proxy"] = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string origin =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/path?q=1";
  Collected body;
  auto got = Get(origin, 5s, body.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "via proxy");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(targets.back(), origin);  // the absolute URL as the request target
    EXPECT_EQ(auth, "Basic YWdlbnQ6czNjcmV0");
  }

  // A redirect through the proxy is checked on the name's own addresses, or refused.
  options.followRedirects = true;
  options.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "internal.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "public.test") return std::vector<std::string>{"192.0.2.7"};  // never dialled
    return base::Status::Error("cannot resolve " + host + ": unknown");
  };
  got = Get("http://origin.test/to-internal", 5s, Collected().Sink(), options);
  EXPECT_EQ(got.error(), "redirect refused: internal.test is 127.0.0.1, a loopback address");
  got = Get("http://origin.test/to-nowhere", 5s, Collected().Sink(), options);
  EXPECT_EQ(got.error(), "redirect refused: cannot resolve nowhere.test: unknown");
  got = Get("http://origin.test/to-public", 5s, Collected().Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(targets.back(), "http://public.test/x");
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "http://internal.test/x"), 0);
  }

  // A proxy that is down, named in the error without its credentials.
  const int closed = testsupport::FreeLoopbackPort();
  vars["http_proxy"] = "agent:s3cret@127.0.0.1:" + std::to_string(closed);
  got = Get(server_.Url("/missing"), 5s, Collected().Sink(), options);
  EXPECT_EQ(got.error(), "cannot connect to proxy 127.0.0.1:" + std::to_string(closed));

  // no_proxy and useProxy=false both go direct, past that proxy.
  vars["no_proxy"] = "localhost,127.0.0.1";
  got = Get(server_.Url("/missing"), 5s, Collected().Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 404);
  vars.erase("no_proxy");
  options.useProxy = false;
  got = Get(server_.Url("/missing"), 5s, Collected().Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 404);
}

}  // namespace
}  // namespace agent::http_client
