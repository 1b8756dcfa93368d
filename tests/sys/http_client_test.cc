// The HTTP client against real servers on loopback: a streamed body, redirects followed or
// refused, the overall deadline against a stalled and a trickling peer, a refused connection,
// a host name looked up, and a proxy named by an injected environment.
#include "sys/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/loopback_port.h"
#include "sys/resolve.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;

// An httplib server on 127.0.0.1 running on its own thread; routes are added before Start.
class LoopbackServer {
 public:
  ~LoopbackServer() {
    if (!thread_.joinable()) return;
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

// Collects a body and how many pieces it came in.
struct Collected {
  std::string body;
  int pieces = 0;
  BodySink Sink() {
    return [this](const char* data, size_t size) {
      body.append(data, size);
      ++pieces;
      return true;
    };
  }
};

std::string closedLoopbackUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + path;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.srv();
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Sent in many chunks, so a client that waited for the end would show it.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= kBig.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(kBig.data() + offset, 16384);
                                       });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    s.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
    // A chain: a relative, an absolute and a root-relative Location.
    redirect("/r1", 302, "r2");
    redirect("/r2", 301, "/r3?x=1", true);
    redirect("/r3", 307, "/final?via=r3");
    s.Get("/final", [this](const httplib::Request& req, httplib::Response& res) {
      count("/final");
      res.set_content("done via " + req.get_param_value("via"), "text/plain");
    });
    redirect("/loop", 302, "/loop");
    redirect("/to-ftp", 302, "ftp://127.0.0.1/x");
    // Sends its headers and then a byte every 20 ms, until the client hangs up (or 5 s pass).
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 250) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(20ms);
        return sink.write("x", 1);
      });
    });
    server_.Start();
  }

  // absolute: the Location is made a full URL of this server (its port is known only later).
  void redirect(const std::string& path, int status, std::string location, bool absolute = false) {
    server_.srv().Get(path, [=, this](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_redirect(absolute ? server_.Url(location) : location, status);
      res.set_content("moved", "text/plain");
    });
  }
  void count(const std::string& path) {
    std::lock_guard lock(mu_);
    ++hits_[path];
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

  static inline const std::string kBig = [] {
    std::string s;
    for (int i = 0; s.size() < 1024 * 1024; ++i) s += std::to_string(i) + ",";
    s.resize(1024 * 1024);
    return s;
  }();
  LoopbackServer server_;
  std::mutex mu_;  // guards hits_
  std::map<std::string, int> hits_;
};

TEST_F(HttpClientTest, StatusAndStreamedBody) {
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
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAskedAndWithinTheLimit) {
  RequestOptions follow;
  follow.followRedirects = true;
  Collected chain;
  auto got = Get(server_.Url("/r1"), 5s, chain.Sink(), follow);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 200);
  EXPECT_EQ(chain.body, "done via r3");  // the redirects' own bodies never reach the sink
  EXPECT_EQ(hits("/r2") + hits("/r3") + hits("/final"), 3);

  Collected first;
  got = Get(server_.Url("/r1"), 5s, first.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 302);
  EXPECT_EQ(hits("/r2"), 1);

  follow.maxRedirects = 3;
  got = Get(server_.Url("/loop"), 5s, Collected().Sink(), follow);
  EXPECT_EQ(got.error(), "stopped after 3 redirects");
  EXPECT_EQ(hits("/loop"), 4);
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeFails) {
  RequestOptions follow;
  follow.followRedirects = true;
  Collected body;
  auto got = Get(server_.Url("/to-ftp"), 5s, body.Sink(), follow);
  EXPECT_EQ(got.error(), "redirect refused: unsupported scheme \"ftp\" (http and https only)");
  EXPECT_EQ(body.pieces, 0);
  // A URL refused from the start sends nothing at all.
  EXPECT_EQ(Get("file:///etc/hostname", 5s, body.Sink()).error(),
            "unsupported scheme \"file\" (http and https only)");
}

TEST_F(HttpClientTest, TheDeadlineCoversAStalledAndATricklingPeer) {
  // Connects (the backlog takes it) but never answers.
  testsupport::LoopbackListener stalled;
  ASSERT_NE(stalled.port(), 0);
  auto got =
      Get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/", 300ms, Collected().Sink());
  EXPECT_EQ(got.error(), "timed out after 300 ms");

  // Every single read is quick; only the overall deadline can end it.
  Collected some;
  got = Get(server_.Url("/trickle"), 300ms, some.Sink());
  EXPECT_EQ(got.error(), "timed out after 300 ms");
  EXPECT_GT(some.body.size(), 0u);

  // Without a sink the status line and headers are enough.
  got = Get(server_.Url("/trickle"), 300ms, nullptr);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 200);
}

TEST_F(HttpClientTest, ARefusedConnectionNamesThePeer) {
  const int port = testsupport::FreeLoopbackPort();
  auto got = Get("http://127.0.0.1:" + std::to_string(port) + "/x", 5s, Collected().Sink());
  EXPECT_EQ(got.error(), "cannot connect to 127.0.0.1:" + std::to_string(port));
}

TEST_F(HttpClientTest, HostNamesAreLookedUpWithinTheDeadline) {
  // The connection goes to the looked-up address, the name stays in the Host header.
  Collected host;
  auto got = Get("http://localhost:" + std::to_string(server_.port()) + "/host", 5s, host.Sink());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(host.body, "localhost:" + std::to_string(server_.port()));

  auto addresses = ResolveWithin("localhost", 5s);
  ASSERT_TRUE(addresses.ok()) << addresses.error();
  EXPECT_FALSE(addresses->empty());
  EXPECT_EQ(ResolveWithin("::1", 1ms).value(), std::vector<std::string>{"::1"});  // no lookup
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  // Answers every request itself and records what it was asked.
  LoopbackServer proxy;
  std::mutex mu;
  std::string target, auth;
  proxy.srv().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    target = req.target;
    auth = req.get_header_value("Proxy-Authorization");
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  std::map<std::string, std::string> vars;
  RequestOptions options;
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  // The origin is a closed port: only the proxy can answer.
  vars["http_proxy"] = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string origin = closedLoopbackUrl("/path?q=1");
  Collected body;
  auto got = Get(origin, 5s, body.Sink(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(body.body, "via proxy");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(target, origin);  // the absolute URL as the request target
    EXPECT_EQ(auth, "Basic YWdlbnQ6czNjcmV0");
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
}  // namespace agent::sys
