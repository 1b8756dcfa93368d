// The two readings of an "/api/update" body: which list a body becomes and which fault a body
// that is neither gets.
#include "http/update_body.h"

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(UpdateBody, FaultTable) {
  const struct {
    const char* name;
    const char* body;
    UpdateBody::Fault fault;
    bool text;
    size_t count;
  } cases[] = {
      {"numeric", R"([{"Metric":"a.b.c","Endpoint":"h","Value":1.5,"Timestamp":1}])",
       UpdateBody::kNone, false, 1},
      {"keys without case", R"([{"metric":"a","ENDPOINT":"h","value":2,"extra":[1]}])",
       UpdateBody::kNone, false, 1},
      {"text",
       R"([{"Metric":"a","Endpoint":"h","Value":"up"},{"Metric":"b","Endpoint":"h","Value":"x"}])",
       UpdateBody::kNone, true, 2},
      {"text ignores numeric-only keys", R"([{"Value":"up","Frequency":"x","MetricType":5}])",
       UpdateBody::kNone, true, 1},
      {"number then string", R"([{"Value":1},{"Value":"x"}])", UpdateBody::kNotUnique, false, 0},
      {"string then number", R"([{"Value":"x"},{"Value":1}])", UpdateBody::kNotUnique, false, 0},
      {"string value, bad timestamp", R"([{"Value":"x","Timestamp":"1"}])", UpdateBody::kNotUnique,
       false, 0},
      {"bad timestamp first", R"([{"Timestamp":"1","Value":"x"}])", UpdateBody::kNotFloatOrString,
       false, 0},
      {"object", R"({"Metric":"a","Value":1})", UpdateBody::kNotFloatOrString, false, 0},
      {"bool value", R"([{"Value":true}])", UpdateBody::kNotFloatOrString, false, 0},
      {"fraction timestamp", R"([{"Value":1,"Timestamp":1.5}])", UpdateBody::kNotFloatOrString,
       false, 0},
      {"element not an object", R"([1])", UpdateBody::kNotFloatOrString, false, 0},
      {"malformed", R"([{"Value":1)", UpdateBody::kNotFloatOrString, false, 0},
      {"empty body", "", UpdateBody::kNotFloatOrString, false, 0},
      {"empty array", "[]", UpdateBody::kNone, false, 0},
      {"null", "null", UpdateBody::kNone, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateBody got = DecodeUpdateBody(c.body);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(c.text ? got.strings.size() : got.numeric.size(), c.count);
  }
}

TEST(UpdateBody, FieldsAreForwardedUnchanged) {
  const UpdateBody n = DecodeUpdateBody(
      R"([{"Metric":"app.qps","Endpoint":"h1","Tags":"a=b","Value":0.25,"Timestamp":1700000000,)"
      R"("MetricType":"counter","Frequency":30}, null])");
  ASSERT_EQ(n.fault, UpdateBody::kNone);
  ASSERT_EQ(n.numeric.size(), 2u);
  const define::MetricValue want{"app.qps", "h1", "a=b", 0.25, 1700000000, "counter", 30};
  EXPECT_EQ(n.numeric[0], want);  // not rounded
  EXPECT_EQ(n.numeric[1], define::MetricValue{});

  const UpdateBody t = DecodeUpdateBody(
      R"([{"metric":"app.state","endpoint":"h1","tags":"a=b","value":"ok","timestamp":7}])");
  ASSERT_TRUE(t.text);
  ASSERT_EQ(t.strings.size(), 1u);
  EXPECT_EQ(t.strings[0].metric(), "app.state");
  EXPECT_EQ(t.strings[0].endpoint(), "h1");
  EXPECT_EQ(t.strings[0].tags(), "a=b");
  EXPECT_EQ(t.strings[0].value(), "ok");
  EXPECT_EQ(t.strings[0].timestamp(), 7);
}

}  // namespace
}  // namespace agent::http
