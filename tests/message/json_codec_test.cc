// JSON form of the wire messages: writing rules, reading rules, and the hot record's fast path
// giving the same bytes as the descriptor-driven codec.
#include "message/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "message/metric_value_json.h"
#include "tolvik3.pb.h"

namespace agent::message {
namespace {

using define::MetricValue;

// Checks that two routes between records and JSON agree: one goes straight from MetricValue to
// text, the other through the protobuf message and the generic codec. Tests build a record, write
// it by both routes with bothWriters, compare the text, and read it back with MetricValueFromJson
// or FromJson. This helper sets just the name and the number; the other fields stay at zero and so
// are absent from the expected JSON.
MetricValue record(std::string metric, double value) {
  MetricValue m;
  m.Metric = std::move(metric);
  m.Value = value;
  return m;
}

// Both writers, checked to agree; returns the text.
std::string bothWriters(const MetricValue& m) {
  tolvik3::TransferRequest_MetricValue p;
  MetricValueToProto(m, &p);
  auto generic = ToJson(p);
  auto fast = MetricValueToJson(m);
  EXPECT_TRUE(generic.ok()) << generic.error();
  EXPECT_TRUE(fast.ok()) << fast.error();
  // The checks above record a failure but do not stop, and ASSERT cannot be used in a function
  // that returns a value. Leaving here keeps a failed result from being dereferenced, and the
  // returned text equals no expected JSON, so the caller's comparison fails as well.
  if (!generic.ok() || !fast.ok()) return "<error>";
  EXPECT_EQ(*generic, *fast);
  return *fast;
}

// Leaving out zero fields is decided above the number formatting: AppendJsonDouble by itself
// writes -0.0 as "-0", yet the record drops the field.
TEST(JsonForm, ZeroRecordIsEmptyOnTheWireAndInJson) {
  tolvik3::TransferRequest_MetricValue p;
  EXPECT_EQ(p.SerializeAsString().size(), 0u);
  EXPECT_EQ(bothWriters(MetricValue{}), "{}");
  // -0 is a zero value too.
  EXPECT_EQ(bothWriters(record("", -0.0)), "{}");
}

TEST(JsonForm, WritesFieldsInNumberOrderWithEscapesAndShortestDoubles) {
  // The initializer is positional, so it depends on the member order Metric, Endpoint, Tags,
  // Value, Timestamp, MetricType, Frequency. Reordering the members would change what these tests
  // put in each field.
  MetricValue full{"sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0", 12.3, 1700000000, "gauge", 60};
  EXPECT_EQ(bothWriters(full),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0",)"
            R"("Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  MetricValue sparse;
  sparse.Timestamp = -5;
  sparse.Tags = "a<b>&c\"\\\n使用率";
  EXPECT_EQ(bothWriters(sparse), R"({"Tags":"a\u003cb\u003e\u0026c\"\\\n使用率","Timestamp":-5})");

  // The rows sit on both sides of the switch to exponents: 1e20 is written out in digits and 1e21
  // is not, 0.000001 stays plain and 1e-7 does not. A negative exponent has no padding zero.
  const struct {
    double in;
    const char* out;
  } doubles[] = {
      {1e21, R"({"Metric":"m","Value":1e+21})"},
      {1e20, R"({"Metric":"m","Value":100000000000000000000})"},
      {1e-7, R"({"Metric":"m","Value":1e-7})"},
      {0.000001, R"({"Metric":"m","Value":0.000001})"},
      {123456789, R"({"Metric":"m","Value":123456789})"},
      {0.1, R"({"Metric":"m","Value":0.1})"},
      {-2.5e-300, R"({"Metric":"m","Value":-2.5e-300})"},
      {std::numeric_limits<double>::max(), R"({"Metric":"m","Value":1.7976931348623157e+308})"},
  };
  for (const auto& c : doubles) EXPECT_EQ(bothWriters(record("m", c.in)), c.out) << c.in;

  // Integers beyond 64 bits are doubles written in plain notation; they read back as doubles
  // and stay an error for integer fields.
  for (double v : {1e20, 18446744073709551616.0, -123456789012345678901.0}) {
    const std::string json = bothWriters(record("m", v));
    auto back = MetricValueFromJson(json);
    ASSERT_TRUE(back.ok()) << json << ": " << back.error();
    // Exact equality is right here, because the shortest text that identifies a double reads back
    // as that same double. The middle value is 2^64, one more than an unsigned 64-bit integer can
    // hold.
    EXPECT_EQ(back->Value, v);
  }
  // The quoted digits in Tags are harmless; the bare number for Timestamp is what makes the read
  // fail.
  EXPECT_FALSE(
      MetricValueFromJson(R"({"Tags":"1234567890123456789012","Timestamp":100000000000000000000})")
          .ok());
  // With the oversized number moved to a double field the read succeeds, and the long run of
  // digits inside the string must come through untouched.
  EXPECT_EQ(
      MetricValueFromJson(R"({"Tags":"1234567890123456789012","Value":100000000000000000000})")
          ->Tags,
      "1234567890123456789012");

  // Both ends of the int64 range are written as bare numbers, unlike the standard protobuf JSON
  // mapping, which quotes 64-bit integers.
  MetricValue big;
  big.Timestamp = std::numeric_limits<int64_t>::min();
  big.Frequency = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(bothWriters(big),
            R"({"Timestamp":-9223372036854775808,"Frequency":9223372036854775807})");
}

TEST(JsonForm, NonFiniteValueHasNoJsonForm) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The buffer starts with text so that a partial write would show. Metric comes before Value in
    // the output, so a writer that appends as it goes has to take back what it wrote before the
    // bad number.
    std::string out = "kept";
    EXPECT_FALSE(AppendMetricValueJson(out, record("m", v)).ok());
    EXPECT_EQ(out, "kept");
    tolvik3::TransferRequest req;
    MetricValueToProto(record("m", v), req.add_metricvalues());
    EXPECT_FALSE(AppendJson(out, req).ok());
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonForm, NestedMessagesAndRepeatedFields) {
  tolvik3::MonitorItemsResponse resp;
  auto* item = resp.add_monitoritems();
  item->set_id(7);
  item->set_scriptname("check.sh");
  item->set_scripttimeout(30);
  resp.add_monitoritems();  // an all-zero item stays in the list as {}
  resp.add_monitorprocesses()->set_processname("nginx");
  resp.add_monitorports(22);
  // Zero is left out as a single field but kept as a list element, since dropping it would shorten
  // the list and shift the later ports.
  resp.add_monitorports(0);
  resp.add_monitorports(4294967295u);
  const std::string want =
      R"({"MonitorItems":[{"Id":7,"ScriptName":"check.sh","ScriptTimeout":30},{}],)"
      R"("MonitorProcesses":[{"ProcessName":"nginx"}],"MonitorPorts":[22,0,4294967295]})";
  auto json = ToJson(resp);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(*json, want);

  tolvik3::MonitorItemsResponse back;
  ASSERT_TRUE(FromJson(want, &back).ok());
  // Generated messages have no equality operator, so their serialized bytes are compared.
  EXPECT_EQ(back.SerializeAsString(), resp.SerializeAsString());
}

TEST(JsonForm, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  const char* line =
      R"({"metric":"sys.host.load","VALUE":1.5,"tImEsTaMp":17,"Extra":{"a":[1,{"b":null}]},)"
      R"("Tags":null,"Frequency":60})";
  // The unknown key holds an array with an object inside, so the reader has to skip a whole nested
  // value and still find the fields after it.
  auto fast = MetricValueFromJson(line);
  ASSERT_TRUE(fast.ok()) << fast.error();
  MetricValue want = record("sys.host.load", 1.5);
  want.Timestamp = 17;
  want.Frequency = 60;
  EXPECT_EQ(*fast, want);

  tolvik3::TransferRequest_MetricValue p;
  ASSERT_TRUE(FromJson(line, &p).ok());
  EXPECT_EQ(MetricValueFromProto(p), want);

  // The later of two keys naming one field wins; null leaves a field at zero; top-level null is
  // the zero record.
  auto dup = MetricValueFromJson(R"({"Value":1,"value":2,"Metric":null})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->Value, 2);
  EXPECT_EQ(dup->Metric, "");
  auto null_doc = MetricValueFromJson("null");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_EQ(*null_doc, MetricValue{});

  tolvik3::TransferRequest req;
  ASSERT_TRUE(
      FromJson(R"({"sessionid":"s","metricvalues":[{"metric":"a"},null],"TOKEN":"t"})", &req).ok());
  EXPECT_EQ(req.sessionid(), "s");
  EXPECT_EQ(req.token(), "t");
  // A null list element becomes an empty message and keeps its place; it is not skipped.
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "a");
  EXPECT_EQ(req.metricvalues(1).SerializeAsString(), "");
}

TEST(JsonForm, WrongTypesFailTheWholeDocument) {
  const char* record_cases[] = {
      R"({"Metric":"m","Value":"1.5"})",                    // string for a number
      R"({"Metric":"m","Timestamp":1.5})",                  // fraction for an integer
      R"({"Metric":"m","Timestamp":1e3})",                  // exponent for an integer
      R"({"Metric":"m","Timestamp":1.0})",                  //
      R"({"Metric":"m","Frequency":9223372036854775808})",  // beyond int64
      R"({"Metric":"m","Value":1e400})",                    // beyond double
      R"({"Metric":7})",                                    // number for a string
      R"({"Metric":"m","Value":true})",                     //
      R"({"Metric":["m"]})",                                //
      R"(["Metric"])",                                      // not an object
      R"("text")",                                          //
      R"({"Metric":"m")",                                   // malformed
      R"({"Metric":"m"} {})",                               // text after the document
      R"({"Metric":"m","Unknown":tru})",                    // malformed unknown value
      "",                                                   //
  };
  for (const char* c : record_cases) {
    EXPECT_FALSE(MetricValueFromJson(c).ok()) << c;
    tolvik3::TransferRequest_MetricValue p;
    // The old value shows that a failed read also clears what was there before. In the first row
    // Metric is read before the bad Value, so fields already filled in must go too.
    p.set_metric("stale");
    EXPECT_FALSE(FromJson(c, &p).ok()) << c;
    EXPECT_EQ(p.metric(), "") << "a failed read leaves the message cleared: " << c;
  }
  const char* message_cases[] = {
      R"({"MonitorPorts":[-1]})",                              // negative for uint32
      R"({"MonitorPorts":[4294967296]})",                      // beyond uint32
      R"({"MonitorPorts":22})",                                // single value for a list
      R"({"MonitorItems":{}})",                                //
      R"({"MonitorItems":[1]})",                               //
      R"({"MonitorProcesses":[{"ProcessType":2147483648}]})",  // beyond int32
      R"({"MonitorItems":[{"Id":"7"}]})",                      // nested type error
  };
  for (const char* c : message_cases) {
    tolvik3::MonitorItemsResponse r;
    EXPECT_FALSE(FromJson(c, &r).ok()) << c;
  }
}

// Random records (odd text, extreme numbers) through both writers and back through both readers.
TEST(JsonForm, FastPathMatchesGenericCodecOnRandomRecords) {
  // The fixed seed gives the same records on every run, so a failure can be repeated. Adding or
  // removing a draw changes all records after it.
  std::mt19937_64 rng(42);
  const std::string alphabet[] = {"a",  "Z",  "0",  ".",    "=",    ",", "<",  ">",    "&", "\"",
                                  "\\", "\n", "\t", "\x01", "\x7f", "é", "使", "\xff", " ", "/"};
  auto text = [&] {
    std::string s;
    // The 20 must match the number of strings in the alphabet. The pieces are whole characters, so
    // "\xff" is the only source of invalid UTF-8.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += alphabet[rng() % 20];
    // One text in four is made empty whatever was drawn, so that omitted fields come up often.
    return rng() % 4 == 0 ? std::string() : s;
  };
  auto number = [&]() -> double {
    switch (rng() % 6) {
      case 0:
        return 0;
      case 1:
        // Gives tenths from -100000.0 to 100000.0.
        return static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 10;
      case 2:
        // Shifting by 11 leaves 53 bits, which a double holds exactly, and ldexp then scales by a
        // power of two from -150 to 49.
        return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
      case 3:
        return -std::ldexp(1.0, static_cast<int>(rng() % 2000) - 1000);
      case 4:
        return std::pow(10.0, static_cast<int>(rng() % 60) - 30);
      default:
        // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
        // ones, which rules out infinity and NaN, values that have no JSON form.
        return std::bit_cast<double>(rng() & 0x7fefffffffffffffULL);
    }
  };
  for (int i = 0; i < 3000; ++i) {
    MetricValue m{text(),
                  text(),
                  text(),
                  number(),
                  static_cast<int64_t>(rng()),
                  text(),
                  static_cast<int64_t>(rng() % 3) - 1};
    const std::string json = bothWriters(m);
    auto fast = MetricValueFromJson(json);
    ASSERT_TRUE(fast.ok()) << json << ": " << fast.error();
    tolvik3::TransferRequest_MetricValue p;
    ASSERT_TRUE(FromJson(json, &p).ok()) << json;
    // The two readers must agree even where invalid bytes were replaced and the original record
    // cannot be recovered.
    EXPECT_EQ(*fast, MetricValueFromProto(p)) << json;
    // Invalid UTF-8 is written as U+FFFD, so only valid text reads back unchanged.
    if (json.find("\\ufffd") == std::string::npos) {
      // The search is a reliable sign of replacement because the alphabet has neither U+FFFD nor
      // the letter u that a literal backslash sequence would need.
      EXPECT_EQ(*fast, m) << json;
    }
  }
}

TEST(JsonForm, LargeBatchRoundTrips) {
  // Over 1 MiB of JSON: read with a parser of its own rather than the thread's.
  tolvik3::TransferRequest req;
  req.set_sessionid("s");
  req.set_token("t");
  for (int i = 0; i < 12000; ++i) {
    MetricValueToProto({"sys.host.disk.io.read.bytes", "127.0.0.1",
                        "device=sda" + std::to_string(i), i * 0.5, 1700000000 + i, "gauge", 60},
                       req.add_metricvalues());
  }
  auto json = ToJson(req);
  ASSERT_TRUE(json.ok());
  // Guards the premise of the test: 12000 records must average about 88 bytes to pass 1048576.
  // With fewer or shorter records the test stops here instead of quietly taking the ordinary path.
  ASSERT_GT(json->size(), 1u << 20);
  tolvik3::TransferRequest back;
  ASSERT_TRUE(FromJson(*json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
  // The thread's own parser still works afterwards.
  EXPECT_EQ(MetricValueFromJson(R"({"Metric":"m"})")->Metric, "m");
}

TEST(JsonForm, ProtoConversionKeepsEveryField) {
  // Every field is non-zero and no two fields of one type share a value, so a dropped or swapped
  // field changes the result.
  MetricValue m{"m", "e", "t", -1.25, 1, "gauge", 2};
  tolvik3::TransferRequest_MetricValue p;
  MetricValueToProto(m, &p);
  // A round trip alone would miss two conversions that make the same mistake, so two fields are
  // also read directly from the message.
  EXPECT_EQ(p.metric(), "m");
  EXPECT_EQ(p.frequency(), 2);
  EXPECT_EQ(MetricValueFromProto(p), m);
}

}  // namespace
}  // namespace agent::message
