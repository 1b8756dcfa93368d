// https against the scripted server's test certificate (localhost, 127.0.0.1): the name and
// the address verified, an untrusted or misnamed certificate refused, SNI sent, and a tunnel
// through a proxy that keeps its credentials to itself.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "collect.h"
#include "http_client/client.h"
#include "support/http_server.h"

namespace agent::http_client {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpExchange;
using testsupport::ScriptedHttpServer;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(tls_.port(), 0);
    tls_.Handle("/hello", [this](HttpExchange& x) {
      {
        std::lock_guard lock(mu_);
        seen_ = x.request();
      }
      x.Respond(200, "hello over tls");
    });
    trusted_.caFile = ScriptedHttpServer::CaFile();
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(tls_.port()) + "/hello";
  }
  testsupport::HttpRequest seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  ScriptedHttpServer tls_{ScriptedHttpServer::Mode::kTls};
  RequestOptions trusted_;
  std::mutex mu_;  // guards seen_
  testsupport::HttpRequest seen_;
};

TEST_F(TlsTest, TheNameOrAddressOfTheCertificateIsVerified) {
  Collected body;
  auto got = Get(url("localhost"), 5s, body.Sink(), trusted_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "hello over tls");
  EXPECT_EQ(seen().serverName, "localhost");
  EXPECT_EQ(seen().Header("Host"), "localhost:" + std::to_string(tls_.port()));

  got = Get(url("127.0.0.1"), 5s, Collected().Sink(), trusted_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(seen().serverName, "");  // no SNI for an address
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificatesAreRefused) {
  const std::string port = std::to_string(tls_.port());
  RequestOptions misnamed = trusted_;
  misnamed.lookup = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  EXPECT_EQ(Get(url("localhost"), 5s, Collected().Sink()).error(),  // the system's trust
            "the certificate of localhost:" + port + " is not trusted");
  EXPECT_EQ(Get(url("other.test"), 5s, Collected().Sink(), misnamed).error(),
            "the certificate of other.test:" + port + " is not trusted");
  EXPECT_EQ(tls_.Hits("/hello"), 0);

  // A peer that does not speak TLS at all.
  ScriptedHttpServer plain;
  plain.Handle("*", [](HttpExchange& x) { x.Respond(200, "plain"); });
  const std::string plainPort = std::to_string(plain.port());
  EXPECT_EQ(Get("https://127.0.0.1:" + plainPort + "/", 5s, Collected().Sink(), trusted_).error(),
            "TLS handshake with 127.0.0.1:" + plainPort + " failed");
}

TEST_F(TlsTest, ATunnelThroughTheProxyKeepsItsCredentials) {
  ScriptedHttpServer proxy;
  std::mutex mu;
  std::string connectTarget, connectAuth;
  proxy.Handle("*", [&](HttpExchange& x) {
    {
      std::lock_guard lock(mu);
      connectTarget = x.request().method + " " + x.request().target;
      connectAuth = x.request().Header("Proxy-Authorization");
    }
    if (x.request().target == "refused.test:443") {
      x.Respond(407, "who are you");
    } else if (x.request().target == "endless.test:443") {
      x.Send("HTTP/1.1 200 Connection established\r\nX-Long: ");
      while (x.Send(std::string(16384, 'a'))) {
      }
    } else if (x.Send("HTTP/1.1 200 Connection established\r\n\r\n")) {
      x.Tunnel(tls_.port());
    }
  });
  std::map<std::string, std::string> vars{
      {"https_proxy", "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port())}};
  RequestOptions options = trusted_;
  options.env = EnvOf(vars);

  Collected body;
  auto got = Get(url("localhost"), 5s, body.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "hello over tls");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(connectTarget, "CONNECT localhost:" + std::to_string(tls_.port()));
    EXPECT_EQ(connectAuth, "Basic YWdlbnQ6czNjcmV0");
  }
  EXPECT_EQ(seen().Header("Proxy-Authorization"), "");  // nothing of it inside the tunnel
  EXPECT_EQ(seen().serverName, "localhost");

  const std::string proxyName = "proxy 127.0.0.1:" + std::to_string(proxy.port());
  got = Get("https://refused.test/", 5s, Collected().Sink(), options);
  EXPECT_EQ(got.error(), proxyName + " refused the tunnel to refused.test:443 (status 407)");
  got = Get("https://endless.test/", 20s, Collected().Sink(), options);
  EXPECT_EQ(got.error(), "answer head over 65536 bytes");
}

}  // namespace
}  // namespace agent::http_client
