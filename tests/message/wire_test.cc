// Wire decoding rules the upstream servers rely on, and the one-line text form for log lines.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "message/text_form.h"
#include "namenode.pb.h"
#include "tolvik3.pb.h"

namespace agent::message {
namespace {

// A varint as protobuf writes it.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

TEST(Wire, MonitorPortsDecodePackedAndUnpacked) {
  // Field 3: packed is one length-delimited record (tag 0x1a), unpacked one varint per value
  // (tag 0x18).
  const std::string values = varint(22) + varint(8080) + varint(65535);
  const std::string packed = "\x1a" + varint(values.size()) + values;
  const std::string unpacked = "\x18" + varint(22) + "\x18" + varint(8080) + "\x18" + varint(65535);
  for (const std::string& wire : {packed, unpacked, unpacked.substr(0, 2) + packed.substr(0)}) {
    tolvik3::MonitorItemsResponse r;
    ASSERT_TRUE(r.ParseFromString(wire));
    ASSERT_GE(r.monitorports_size(), 3);
    EXPECT_EQ(r.monitorports(r.monitorports_size() - 3), 22u);
    EXPECT_EQ(r.monitorports(r.monitorports_size() - 1), 65535u);
  }
  // What we write is the packed form.
  tolvik3::MonitorItemsResponse r;
  for (uint32_t p : {22u, 8080u, 65535u}) r.add_monitorports(p);
  EXPECT_EQ(r.SerializeAsString(), packed);
}

TEST(Wire, UnknownFieldNumbersDecodeToZeroValues) {
  // A response numbered from 1 (as if from another schema) instead of from 11 / 6.
  const std::string other = "\x08" + varint(5) + "\x10" + varint(3) + "\x22\x02ok";
  tolvik3::TransferResponse t;
  ASSERT_TRUE(t.ParseFromString(other));
  EXPECT_EQ(t.total(), 0);
  EXPECT_EQ(t.invalid(), 0);
  EXPECT_EQ(t.message(), "");
  tolvik3::KernelLogConfResponse k;
  ASSERT_TRUE(k.ParseFromString(other));
  EXPECT_EQ(k.klogconfs_size(), 0);
  EXPECT_EQ(k.sessionid(), "");

  tolvik3::TransferResponse right;
  ASSERT_TRUE(right.ParseFromString("\x58" + varint(5) + "\x72\x02ok"));
  EXPECT_EQ(right.total(), 5);
  EXPECT_EQ(right.message(), "ok");
}

TEST(Wire, NameNodeRecordNeedsItsRequiredFields) {
  google::protobuf::LogSilencer quiet;  // the library logs the missing field
  tolvik3::NameNodeContent n;
  EXPECT_FALSE(
      n.ParseFromString("\x0a\x09"
                        "127.0.0.1"));  // no port
  EXPECT_TRUE(n.ParseFromString(std::string("\x0a\x09"
                                            "127.0.0.1") +
                                "\x50" + varint(8080)));
  EXPECT_EQ(n.port(), 8080u);
}

TEST(TextForm, OneLineAndTokenLeftOutOnRequest) {
  tolvik3::TransferRequest req;
  req.set_sessionid("6f1c");
  req.set_ip("127.0.0.1");
  auto* m = req.add_metricvalues();
  m->set_metric("sys.host.cpu.usage");
  m->set_tags("cpu=cpu0\n\"使用率\"");
  m->set_value(1.5);
  m->set_timestamp(1700000000);
  req.set_token("secret-token");
  const std::string want_prefix =
      R"(SessionId: "6f1c" Ip: "127.0.0.1" MetricValues { Metric: "sys.host.cpu.usage" )"
      R"(Tags: "cpu=cpu0\n\"使用率\"" Value: 1.5 Timestamp: 1700000000 })";
  EXPECT_EQ(ShortText(req), want_prefix + R"( Token: "secret-token")");
  EXPECT_EQ(ShortTextWithoutToken(req), want_prefix);
  EXPECT_EQ(req.token(), "secret-token");
  EXPECT_EQ(ShortTextWithoutToken(tolvik3::ReportVersionRequest()), "");
}

}  // namespace
}  // namespace agent::message
