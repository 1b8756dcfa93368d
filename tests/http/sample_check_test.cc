// The sample checks of the upload routes, in their order, for "/api/upload" and a mini host.
#include "http/sample_check.h"

#include <gtest/gtest.h>

namespace agent::http {
namespace {

::tolvik3::TransferRequest::MetricValue sample(const std::string& metric,
                                               const std::string& endpoint, int64_t ts,
                                               const std::string& tags) {
  ::tolvik3::TransferRequest::MetricValue mv;
  // The other fields of the message keep their protobuf defaults, so the checks see just these
  // four values.
  mv.set_metric(metric);
  mv.set_endpoint(endpoint);
  mv.set_timestamp(ts);
  mv.set_tags(tags);
  return mv;
}

TEST(SampleCheck, CodeTable) {
  // Rows with two faults fix the order of the checks. An empty endpoint wins over timestamp 0,
  // "host|1" over the metric "a.b", that metric over timestamp 0, and timestamp -5 over the tags
  // "ab".
  const struct {
    const char* metric;
    const char* endpoint;
    int64_t ts;
    const char* tags;
    // The expected codes for the full and the mini host set, 0 meaning accepted. The mini set
    // skips the metric and tag checks, so "a.b" with timestamp 0 gives kMetricInvalid in the full
    // set but kTimestampInvalid in the mini one. A full metric needs at least three non-empty
    // parts: "a.b" has two, and "a.b.c." ends in an empty one.
    int64_t full, mini;
  } cases[] = {
      {"a.b.c", "h", 1, "", 0, 0},
      {"a_b.c", "h", 1, "", 0, 0},
      {"app.cpu9.use_rate", "h", 1, "a=b,c=d", 0, 0},
      {"a.b", "h", 1, "", kMetricInvalid, 0},
      {"cpu", "h", 1, "", kMetricInvalid, 0},
      {"A.b.c", "h", 1, "", kMetricInvalid, 0},
      {"a..b", "h", 1, "", kMetricInvalid, 0},
      {"a.b.c.", "h", 1, "", kMetricInvalid, 0},
      {"a.b.c", "h", 1, "=b", kTagsInvalid, 0},
      {"a.b.c", "h", 1, "a=", kTagsInvalid, 0},
      {"a.b.c", "h", 1, "a:b", kTagsInvalid, 0},
      {"a.b.c", "h", 1, "ab", kTagsInvalid, 0},
      {"a.b.c", "h", 1, "a=b:c", kTagsInvalid, 0},
      {"a.b.c", "h", 0, "", kTimestampInvalid, kTimestampInvalid},
      {"a.b.c", "h", -5, "ab", kTimestampInvalid, kTimestampInvalid},
      {"a.b", "h", 0, "", kMetricInvalid, kTimestampInvalid},
      {"a.b.c", "host|1", 1, "", kEndpointInvalid, kEndpointInvalid},
      {"a.b.c", "host\n1", 1, "", kEndpointInvalid, kEndpointInvalid},
      {"a.b", "host|1", 0, "", kEndpointInvalid, kEndpointInvalid},
      {"", "h", 1, "", kMetricEndpointNull, kMetricEndpointNull},
      {"a.b.c", "", 0, "", kMetricEndpointNull, kMetricEndpointNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.metric) + " / " + c.endpoint + " / " + std::to_string(c.ts) + " / " +
                 c.tags);
    // One sample goes through both sets, so a difference in the codes comes from the set alone.
    const auto mv = sample(c.metric, c.endpoint, c.ts, c.tags);
    EXPECT_EQ(CheckSample(mv, CheckSet::kFull), c.full);
    EXPECT_EQ(CheckSample(mv, CheckSet::kMiniHost), c.mini);
  }
}

TEST(SampleCheck, Messages) {
  EXPECT_EQ(RefusalMessage(kErrorData), "Error data");
  EXPECT_EQ(RefusalMessage(kInvalidFormat), "Invalid data Format");
  // Two codes share this text, so the message alone does not tell a failed upstream from a bad
  // format.
  EXPECT_EQ(RefusalMessage(kUpstreamFailed), "Invalid data Format");
  EXPECT_EQ(RefusalMessage(kMetricEndpointNull), "metric or endpoint is null");
  EXPECT_EQ(RefusalMessage(kEndpointInvalid), "Endpoint contains invalid character, /n or |");
  EXPECT_EQ(RefusalMessage(kMetricInvalid), "metric invalid");
  EXPECT_EQ(RefusalMessage(kTimestampInvalid), "timestamp invalid, less than or equal zero");
  EXPECT_EQ(RefusalMessage(kTagsInvalid), "tags invalid, not in a=b format");
}

}  // namespace
}  // namespace agent::http
