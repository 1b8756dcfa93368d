// The mini-host relay on a loopback stand-in address (127.0.0.3) against the development
// upstream: "/host", "/upload", "/heartbeat", "/process" (also with the upstream down), "/klog",
// and the listener's start and failure.
#include "http/bare_metal.h"

#include <gtest/gtest.h>

#include <thread>

#include "api_fixture.h"
#include "http/answer.h"
#include "http/counters.h"
#include "support/loopback_port.h"

namespace agent::http::testing {
namespace {

using agent::testing::LoggedBy;

// Puts the relay on the port chosen by ApiTest, at an address of its own. The API listeners stay
// off, as no test here calls Serve, while the upstream child is shared by the whole suite.
class BareMetalTest : public ApiTest {
 protected:
  void SetUp() override {
    // Has to come first: it chooses port_ and publishes the configuration and the upstream
    // addresses that the relay works with.
    ApiTest::SetUp();
    Limits limits;
    limits.idle = kBareMetalIdle;
    relay_ = std::make_unique<Served>("127.0.0.3", port_, router4BareMetal, limits);
    ASSERT_TRUE(relay_->ok());
  }
  ApiClient Relay() const { return ApiClient("127.0.0.3", port_); }
  std::unique_ptr<Served> relay_;
};

// samples is the inside of the array: JSON objects separated by commas, without brackets. The
// session id comes back in the answers, while the Ip is expected to be replaced before the request
// reaches the upstream.
std::string upload(const std::string& samples) {
  return R"({"SessionId":"mh-1","Ip":"10.0.0.8","Token":")" + std::string(kToken) +
         R"(","MetricValues":[)" + samples + "]}";
}

TEST_F(BareMetalTest, HostAnswersTheConfiguredIp) {
  auto r = Relay().Get("/host");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body is a JSON string, quotes included, and holds the Ip of the published configuration,
  // not the relay's own 127.0.0.3.
  EXPECT_EQ(r->body, R"("127.0.0.2")");
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  // The relay serves no profiling or API routes.
  for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/api", "/debug/zk"}) {
    auto p = Relay().Get(path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 404) << path;
  }
}

// A single bad sample refuses the whole upload: in the "timestamp 0" row the first sample is good,
// yet the answer is 400 with Total 2 and nothing reaches the upstream.
TEST_F(BareMetalTest, UploadChecksAndForwardsUnderTheMiniHostName) {
  const struct {
    const char* name;
    std::string samples;
    int status;
    std::string answer;
    // How much ThirdPartFailedNum must grow. Of the refusals in this table, the one for the
    // timestamp is counted and those for the endpoint are not.
    int counted;
  } cases[] = {
      {"one-run metric is forwarded",
       R"({"Metric":"cpu","Endpoint":"guest1","Value":3,"Timestamp":1700000000,"Tags":"ab"})", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"mh-1","Total":1})", 0},
      {"timestamp 0",
       R"({"Metric":"cpu","Endpoint":"guest1","Value":3,"Timestamp":1700000000},)"
       R"({"Metric":"cpu","Endpoint":"guest1","Value":3,"Timestamp":0})",
       400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"mh-1","Total":2})",
       1},
      {"empty endpoint", R"({"Metric":"cpu","Endpoint":"","Value":3,"Timestamp":1})", 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"mh-1","Total":1})",
       0},
      {"endpoint with |", R"({"Metric":"cpu","Endpoint":"a|b","Value":3,"Timestamp":1})", 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"mh-1","Total":1})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream and its log outlive a single test, so earlier requests are already in the list.
    const size_t before = upstream_->Requests().size();
    const int64_t failedBefore = ThirdPartFailedNum.load();
    auto r = Relay().Post("/upload", upload(c.samples), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(ThirdPartFailedNum.load() - failedBefore, c.counted);
    const auto requests = upstream_->Requests();
    // An ASSERT, because the check below reads the last entry, which would otherwise be an older
    // request or not exist at all.
    ASSERT_EQ(requests.size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_NE(requests.back().find(R"("Ip":"127.0.0.2-minihost")"), std::string::npos)
          << requests.back();
    }
  }

  // Bodies that are not a request.
  for (const char* bad : {"[1]", "{", R"({"MetricValues":7})"}) {
    // An array, a cut-off object and a field of the wrong type get the same answer. It has no
    // SessionId or Total, unlike the refusals above, which come after the request was read.
    auto r = Relay().Post("/upload", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  }

  // The transfer call failing: its own table, counted.
  ASSERT_TRUE(upstream_->Set("fail=1"));
  // A new baseline, as the table above has already moved the counter.
  const int64_t failedBefore = ThirdPartFailedNum.load();
  const std::string logged = LoggedBy([&] {
    auto r = Relay().Post("/upload",
                          upload(R"({"Metric":"cpu","Endpoint":"g","Value":1,"Timestamp":1})"),
                          "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find(R"("RetCode":110108)"), std::string::npos) << r->body;
  });
  EXPECT_EQ(ThirdPartFailedNum.load() - failedBefore, 1);
  // The line names the session and the rewritten Ip, so a failure can be traced to its upload.
  EXPECT_NE(logged.find("[Upload4MiniHost]mh-1, 127.0.0.2-minihost ThirdPartUpload failed, err: "
                        "rpc error: code = UNAVAILABLE"),
            std::string::npos)
      << logged;
  // The request carried the token, and it must not show up in the log.
  EXPECT_EQ(logged.find(kToken), std::string::npos);
}

// The three calls put different addresses upstream: "/heartbeat" and "/process" send the
// configured ip with "-mini", and "/klog" sends plain "minihost". Uploads use the longer
// "-minihost".
TEST_F(BareMetalTest, HeartbeatProcessAndKlog) {
  auto hb = Relay().Post("/heartbeat", "{}", "application/json");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200);
  EXPECT_EQ(hb->body, R"({"Message":"ok","RetCode":0})");
  const auto requests = upstream_->Requests();
  // Guards the back() calls that follow.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find(R"("method":"HeartbeatAlive")"), std::string::npos);
  EXPECT_NE(requests.back().find(R"("Ip":"127.0.0.2-mini")"), std::string::npos) << requests.back();
  EXPECT_EQ(requests.back().find(R"("Count")"), std::string::npos) << "count 0 is left out";

  auto counted = Relay().Post("/heartbeat", R"({"Count": 7})", "application/json");
  ASSERT_TRUE(counted);
  EXPECT_NE(upstream_->Requests().back().find(R"("Count":7)"), std::string::npos);

  // A Count of the wrong type is answered with 110102, as for an unreadable upload; a failing
  // upstream gives 110114 instead.
  auto bad = Relay().Post("/heartbeat", R"({"Count": "x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"Message":"Invalid data Format","RetCode":110102})");

  auto proc = Relay().Post("/process", R"({"Ip":"g","AgentVersion":"1"})", "application/json");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->status, 200);
  // Ports and processes are those of kAnswers in the fixture. "cron" has no ProcessType there and
  // must not gain one here. The Ip "g" sent by the caller is replaced, as the check after this one
  // shows.
  EXPECT_EQ(proc->body,
            R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"sshd","ProcessType":1},)"
            R"({"ProcessName":"cron"}],"RetCode":0})");
  EXPECT_NE(upstream_->Requests().back().find(R"("Ip":"127.0.0.2-mini")"), std::string::npos);

  // An empty body is accepted here, as the call needs nothing from the caller.
  auto klog = Relay().Post("/klog", "", "application/json");
  ASSERT_TRUE(klog);
  EXPECT_EQ(klog->status, 200);
  // rfind with position 0 tests for a prefix. Together with ends_with below it pins both ends of
  // the answer and leaves open what else DataSet holds.
  EXPECT_EQ(klog->body.rfind(R"({"DataSet":{"KlogConfs":[{"Id":1,"Name":"oom",)"
                             R"("Content":"Out of memory","ShortName":"oom"}])",
                             0),
            0u)
      << klog->body;
  EXPECT_TRUE(klog->body.ends_with(R"(,"Message":"ok","RetCode":0})")) << klog->body;
  EXPECT_NE(upstream_->Requests().back().find(R"("Ip":"minihost")"), std::string::npos);
}

// Two kinds of failure: an upstream that answers with an error, and an address where nobody
// listens. "/heartbeat" and "/process" report 110114 for them, "/klog" reports 110101.
TEST_F(BareMetalTest, UpstreamDownOrFailing) {
  // Failing heartbeat calls.
  ASSERT_TRUE(upstream_->Set("fail=1"));
  auto hb = Relay().Post("/heartbeat", "{}", "application/json");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 400);
  EXPECT_EQ(hb->body, R"({"Message":"Invalid data Format","RetCode":110114})");
  auto klog = Relay().Post("/klog", "", "application/json");
  ASSERT_TRUE(klog);
  EXPECT_EQ(klog->status, 400);
  EXPECT_EQ(klog->body, R"({"Message":"Error data","RetCode":110101})");
  // Back to normal, so that the failure below can come from the closed port alone.
  ASSERT_TRUE(upstream_->Set("fail=0"));

  // The heartbeat server unreachable.
  const int closed = testsupport::FreeLoopbackPort();
  SetInstance(nameservice::kHeartbeatNs, "127.0.0.1:" + std::to_string(closed));
  // Without this the call could still go out over a connection kept from before and succeed.
  EmptyCache(grpc::HbsGrpcCache());
  const std::string logged = LoggedBy([&] {
    auto proc = Relay().Post("/process", "{}", "application/json");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->status, 400);
    EXPECT_EQ(proc->body, R"({"Message":"Invalid data Format","RetCode":110114})");
  });
  EXPECT_NE(logged.find("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err:"),
            std::string::npos)
      << logged;
}

TEST_F(BareMetalTest, ListenerThatCannotBindReturnsAndLogs) {
  // The stand-in address is taken by the relay of the fixture: the second one fails at once.
  std::string logged = LoggedBy([&] {
    // Runs on the loop of the relay that already holds the port, and has to return the error
    // instead of serving.
    auto ended = startHttp4BareMetal(relay_->loop(), "127.0.0.3", port_);
    EXPECT_FALSE(ended.ok());
    // The match ends at "bind: " because the rest is the system's own error text.
    EXPECT_NE(ended.message().find("listen tcp 127.0.0.3:" + std::to_string(port_) + ": bind: "),
              std::string::npos)
        << ended.message();
  });
  EXPECT_NE(logged.find("[http][startHttp4BareMetal] http server listen 127.0.0.3:" +
                        std::to_string(port_) + " failed, err: listen tcp"),
            std::string::npos)
      << logged;
}

TEST_F(BareMetalTest, BodyOverTheBound) {
  // One byte over the limit. Spaces are no valid request either, but the expected code is 110101
  // and not the 110102 of an unreadable body, so it is the size that is refused.
  std::string big(kMaxBody + 1, ' ');
  auto r = Relay().Post("/upload", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"Message":"Error data","RetCode":110101})");
  // A new client and connection: the relay must go on serving after the refusal.
  auto again = Relay().Get("/host");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace agent::http::testing
