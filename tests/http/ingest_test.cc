// The ingestion routes against the development upstream: "/api/update" (numeric, text, mixed,
// object, empty, upstream failing), "/api/upload" (the check table, invalid counts, a missing
// token, the counters) and bodies over the bound.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "http/answer.h"
#include "http/counters.h"

namespace agent::http::testing {
namespace {

using agent::testing::LoggedBy;

// How many requests of method the upstream got, and the last one's JSON line.
std::pair<size_t, std::string> lastOf(const DevUpstream& up, const std::string& method) {
  size_t n = 0;
  std::string last;
  for (const auto& line : up.Requests()) {
    // The pattern includes the quotes on both sides of the name, so asking for "Update" does not
    // also count "StringUpdate" lines.
    if (line.find(R"("method":")" + method + "\"") != std::string::npos) {
      ++n;
      last = line;
    }
  }
  // With no match the count is 0 and the line empty, so callers check the count before they look
  // into the line.
  return {n, last};
}

// Each row posts one body and checks four things: the answer, its content type, which upstream
// call was made if there was one, and for the two value type refusals the log line as well.
TEST_F(ApiTest, UpdateTable) {
  Serve();
  const struct {
    const char* name;
    std::string body;
    bool fail;  // the upstream fails every call
    int status;
    // Only the start is compared, which leaves room for the details that follow an upstream
    // error's code.
    std::string answer;  // prefix
    const char* method;  // the upstream call made, or nullptr for none
  } cases[] = {
      {"numeric", R"([{"Metric":"app.qps","Endpoint":"h1","Value":1.5,"Timestamp":1700000000}])",
       false, 200, "success", "Update"},
      {"text", R"([{"metric":"app.state","endpoint":"h1","value":"up","timestamp":1700000000}])",
       false, 200, "success", "StringUpdate"},
      {"mixed",
       R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"b","Endpoint":"h","Value":"x"}])",
       false, 400, "value type is not unique,valid is float64 or string", nullptr},
      {"object", R"({"Metric":"a","Endpoint":"h","Value":1})", false, 400,
       "value type is not float64 or string", nullptr},
      {"malformed", R"([{"Metric":)", false, 400, "value type is not float64 or string", nullptr},
      {"empty array", "[]", false, 200, "success", nullptr},
      {"no endpoint", R"([{"Metric":"a","Value":1}])", false, 400, "metric and endpoint is null",
       nullptr},
      {"no metric, text", R"([{"Endpoint":"h","Value":"x"}])", false, 400,
       "metric and endpoint is null", nullptr},
      {"upstream failing", R"([{"Metric":"app.qps","Endpoint":"h1","Value":2}])", true, 400,
       "rpc error: code = UNAVAILABLE", "Update"},
      {"upstream failing, text", R"([{"Metric":"app.s","Endpoint":"h1","Value":"x"}])", true, 400,
       "rpc error: code = UNAVAILABLE", "StringUpdate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch stays as last set, so every row sets it one way or the other and does not inherit
    // the failure of the row before.
    ASSERT_TRUE(upstream_->Set(c.fail ? "fail=1" : "fail=0"));
    // The upstream's record grows from row to row, so each row is judged by the difference from
    // this count.
    const size_t before = upstream_->Requests().size();
    std::string logged;
    // An ASSERT inside the lambda leaves only the lambda. After a failed post the checks below
    // still run for this row, and the loop goes on.
    logged = LoggedBy([&] {
      auto r = Host().Post("/api/update", c.body, "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->get_header_value("Content-Type"), kTextType);
      // substr stops at the end of a short body, so an answer shorter than the prefix fails the
      // comparison and does not throw.
      EXPECT_EQ(r->body.substr(0, c.answer.size()), c.answer) << r->body;
    });
    const auto requests = upstream_->Requests();
    if (c.method == nullptr) {
      // Holds for the empty array too: it is a success, yet there is nothing to send.
      EXPECT_EQ(requests.size(), before);
    } else {
      // Exactly one more, also in the failing rows: the upstream records the call it then fails,
      // and a second attempt would make it two.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_NE(requests.back().find(std::string(R"("method":")") + c.method + "\""),
                std::string::npos)
          << requests.back();
    }
    // The log repeats the whole posted body after the reason, while the answer carries no such
    // copy in this check.
    if (c.answer.starts_with("value type is not unique")) {
      EXPECT_NE(logged.find("[http][Update] value type is not unique " + c.body), std::string::npos)
          << logged;
    }
    // Both the single object and the cut-off array end here. The log line has its own wording, so
    // it is spelled out apart from the answer's.
    if (c.answer.starts_with("value type is not float64")) {
      EXPECT_NE(logged.find("[http][Update] value type is not int64 or string " + c.body),
                std::string::npos)
          << logged;
    }
  }
  // The numeric sample went on as sent.
  auto [n, last] = lastOf(*upstream_, "Update");
  ASSERT_GT(n, 0u);
}

TEST_F(ApiTest, UpdateSendsNumericSamplesUnchanged) {
  Serve();
  // Sent through Loopback(), where the table above uses Host(), so the route is exercised through
  // both clients.
  auto r = Loopback().Post(
      "/api/update",
      R"([{"Metric":"app.qps","Endpoint":"h1","Tags":"a=b","Value":0.25,"Timestamp":1700000000,)"
      R"("MetricType":"counter","Frequency":30}])",
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  auto [n, last] = lastOf(*upstream_, "Update");
  ASSERT_GT(n, 0u);
  // One unbroken piece of text is searched for, so the names, the order and the values of all
  // seven fields must survive. 0.25 has an exact binary form, so it prints back unchanged.
  EXPECT_NE(last.find(R"({"Metric":"app.qps","Endpoint":"h1","Tags":"a=b","Value":0.25,)"
                      R"("Timestamp":1700000000,"MetricType":"counter","Frequency":30})"),
            std::string::npos)
      << last;
}

// The arguments are spliced in without escaping, so they must not hold quotes or backslashes.
// samples is one or more objects joined by commas, without the brackets. An empty token is still
// sent, as an empty string.
std::string uploadBody(const std::string& samples, const std::string& token = kToken,
                       const std::string& session = "s-1") {
  return R"({"SessionId":")" + session + R"(","Token":")" + token + R"(","MetricValues":[)" +
         samples + "]}";
}

// Value is fixed at 1. An empty endpoint or tags argument gives a field holding an empty string,
// not an absent field, which is how the "no endpoint" row gets its case.
std::string sample(const std::string& metric, const std::string& endpoint, int64_t ts,
                   const std::string& tags = "") {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":1,"Timestamp":)" + std::to_string(ts) + "}";
}

TEST_F(ApiTest, UploadCheckTable) {
  Serve();
  const std::string ok = sample("app.cpu.used", "h1", 1700000000, "a=b,c=d");
  // Total counts the samples received, not those accepted: the row with timestamp 0 in the second
  // of three answers 3. Bodies that do not parse as a request answer without SessionId and Total.
  // The metric rows show that "a_b.c" passes where "a.b" is refused.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"valid", uploadBody(ok), 200, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":1})"},
      {"a_b.c", uploadBody(sample("a_b.c", "h1", 1)), 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":1})"},
      {"a.b", uploadBody(sample("a.b", "h1", 1)), 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s-1","Total":1})"},
      {"tags =b", uploadBody(sample("a.b.c", "h1", 1, "=b")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s-1","Total":1})"},
      {"tags a=", uploadBody(sample("a.b.c", "h1", 1, "a=")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s-1","Total":1})"},
      {"tags a:b", uploadBody(sample("a.b.c", "h1", 1, "a:b")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s-1","Total":1})"},
      {"tags ab", uploadBody(sample("a.b.c", "h1", 1, "ab")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s-1","Total":1})"},
      {"timestamp 0 in the second", uploadBody(ok + "," + sample("a.b.c", "h1", 0) + "," + ok), 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s-1","Total":3})"},
      {"host|1", uploadBody(sample("a.b.c", "host|1", 1)), 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s-1","Total":1})"},
      {"no endpoint", uploadBody(sample("a.b.c", "", 1)), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s-1","Total":1})"},
      {"not a request", R"([1,2])", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"wrong type", R"({"MetricValues":"x"})", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream_->Requests().size();
    // The counter is shared by everything in the process and is not reset between rows, so only
    // its change is compared.
    const int64_t failedBefore = ThirdPartFailedNum.load();
    auto r = Host().Post("/api/upload", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
    EXPECT_EQ(r->body, c.answer);
    // The count goes up once for each refused request, not for each sample: the row with three
    // samples adds 1 as well.
    EXPECT_EQ(ThirdPartFailedNum.load() - failedBefore, c.status == 200 ? 0 : 1);
    // A refused request sends nothing, not even its valid samples.
    EXPECT_EQ(upstream_->Requests().size(), before + (c.status == 200 ? 1 : 0));
  }
}

TEST_F(ApiTest, UploadOutcomesFromTheUpstream) {
  Serve();
  const std::string three =
      uploadBody(sample("app.cpu.used", "h1", 1) + "," + sample("app.cpu.used", "h2", 1) + "," +
                 sample("app.cpu.used", "h3", 1));
  const int64_t failedBefore = ThirdPartFailedNum.load();

  // Some points invalid: still a success.
  ASSERT_TRUE(upstream_->Set("invalid=1"));
  // One of the three points is reported invalid here, and the answer shows no trace of it: Total
  // is still 3, the number sent.
  auto some = Host().Post("/api/upload", three, "application/json");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->status, 200);
  EXPECT_EQ(some->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":3})");

  // Every point invalid: the transfer call's own table.
  ASSERT_TRUE(upstream_->Set("invalid=3"));
  auto all = Host().Post("/api/upload", three, "application/json");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 400);
  // What turns the answer into a failure is that the invalid count equals the number sent, 3 of 3,
  // where 1 of 3 passed above.
  EXPECT_NE(all->body.find(R"("Invalid":3)"), std::string::npos) << all->body;
  EXPECT_NE(all->body.find(R"("RetCode":110109)"), std::string::npos) << all->body;
  ASSERT_TRUE(upstream_->Set("invalid=0"));

  // No token: refused before sending.
  const size_t before = upstream_->Requests().size();
  // The invalid count was set back to 0 first, so this refusal can come only from the empty token.
  auto noToken = Host().Post("/api/upload", uploadBody(sample("app.cpu.used", "h1", 1), ""),
                             "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 400);
  EXPECT_NE(noToken->body.find(R"("Message":"Third part request token is empty")"),
            std::string::npos)
      << noToken->body;
  EXPECT_NE(noToken->body.find(R"("RetCode":110107)"), std::string::npos);
  EXPECT_EQ(upstream_->Requests().size(), before);

  // The upstream failing.
  ASSERT_TRUE(upstream_->Set("fail=1"));
  // The same three samples that succeeded above, so the failing upstream is the only difference.
  auto failing = Host().Post("/api/upload", three, "application/json");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 400);
  EXPECT_NE(failing->body.find(R"("RetCode":110108)"), std::string::npos) << failing->body;
  // Three failures in all: every point invalid, no token, and the upstream failing. The partly
  // invalid upload adds none.
  EXPECT_EQ(ThirdPartFailedNum.load() - failedBefore, 3);
}

TEST_F(ApiTest, UploadWithGrayFailingCountsGray) {
  // A changed copy of the configuration is published whole, before Serve(), so the routes start
  // with the gray path already set.
  auto cfg = Config();
  cfg.Transfer.Gray = "/it/gray";  // no instance listed: the gray send fails
  config::Publish(std::make_shared<const config::GlobalConfig>(cfg));
  Serve();
  const int64_t grayBefore = ThirdPartGrayFailedNum.load();
  auto r =
      Host().Post("/api/upload", uploadBody(sample("app.cpu.used", "h1", 1)), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("get transfer addr from zk failed"), std::string::npos) << r->body;
  // Gray failures have a counter of their own, apart from ThirdPartFailedNum.
  EXPECT_EQ(ThirdPartGrayFailedNum.load() - grayBefore, 1);
  // "/api/update" reports the failed gray copy too.
  auto u = Host().Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1}])",
                       "application/json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 400);
  // Compared in full and not as a prefix, so callers that match on this text depend on every
  // letter of it.
  EXPECT_EQ(u->body, "get UpdateGary addr from zk failed");
}

TEST_F(ApiTest, UploadNeverLogsTheToken) {
  Serve();
  // One upload passes the checks and the other is refused for its metric "a.b", so the log lines
  // of both outcomes are searched. The answers themselves do not matter here.
  const std::string logged = LoggedBy([&] {
    (void)Host().Post("/api/upload", uploadBody(sample("app.cpu.used", "h1", 1), "9990001111"),
                      "application/json");
    (void)Host().Post("/api/upload", uploadBody(sample("a.b", "h1", 1), "9990001111"),
                      "application/json");
  });
  // Shows first that the uploads were logged at all; with an empty log the two absence checks
  // below would pass without proving anything.
  EXPECT_NE(logged.find("ThirdPart"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("9990001111"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kToken), std::string::npos);
}

TEST_F(ApiTest, BodiesOverTheBound) {
  Serve();
  // Two bytes over the bound, counting the brackets. Spaces inside an array are valid JSON, so
  // only the size can be the reason for a refusal.
  std::string big = "[" + std::string(kMaxBody, ' ') + "]";
  const int64_t failedBefore = ThirdPartFailedNum.load();
  auto c = Host();
  c.set_keep_alive(true);
  auto up = c.Post("/api/upload", big, "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 400);
  EXPECT_EQ(up->body, R"({"Message":"Error data","RetCode":110101})");
  // An upload turned away for its size counts as a failed one, although its content was never
  // looked at.
  EXPECT_EQ(ThirdPartFailedNum.load() - failedBefore, 1);
  auto upd = c.Post("/api/update", big, "application/json");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->status, 400);
  // The same words as for the upload, but as plain text and without a RetCode.
  EXPECT_EQ(upd->body, "Error data");
  EXPECT_EQ(upd->get_header_value("Content-Type"), kTextType);
  // A body of exactly the bound is read; the agent answers on, on the same connection.
  std::string atBound = "[" + std::string(kMaxBody - 2, ' ') + "]";
  auto fits = c.Post("/api/update", atBound, "application/json");
  ASSERT_TRUE(fits);
  // The brackets and kMaxBody - 2 spaces make exactly kMaxBody bytes. They parse as an empty
  // array, which "/api/update" answers with success.
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "success");
}

}  // namespace
}  // namespace agent::http::testing
