// Name container storage, random picks and record decoding (no ZooKeeper needed).
#include "nameservice/name_container.h"

#include <gtest/gtest.h>

#include "namenode.pb.h"
#include "nameservice/node_address.h"

namespace agent::nameservice {
namespace {

// Callers tell three states apart by the error text: a name never set, a name set to an empty
// list, and an entry whose path is empty.
TEST(NameContainerTest, AbsentAndEmptyNamesGiveDifferentErrors) {
  NameContainer names;
  EXPECT_EQ(names.GetName("transfergray").error(), "shortname to zk node empty");
  EXPECT_EQ(names.GetNameBatch("transfergray").error(), "shortname to zk node empty");
  // Setting empty lists still creates the name, so the error changes from the absent one to the
  // one about length.
  names.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(names.GetName("transferns").error(), "shortname length to zk node empty");
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname length to zk node empty");
  // A path list that holds an empty entry.
  names.SetNameBatch("heartbeatns", {""}, {{"127.0.0.1", 1, ""}});
  // The list has length one, so it passes the length check, and the random pick is certain to land
  // on the empty path.
  EXPECT_EQ(names.GetName("heartbeatns").error(), "no full name");
}

TEST(NameContainerTest, SetNameBatchReplacesTheWholeListInOrder) {
  NameContainer names;
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {{"10.0.0.1", 1, ""}, {"10.0.0.2", 2, ""}});
  // One entry after two: a size of 1 below shows that the new list replaces the old one instead of
  // being added to it.
  names.SetNameBatch("transferns", {"/t/c"}, {{"10.0.0.3", 3, "r"}});
  auto batch = names.GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].ip, "10.0.0.3");
  EXPECT_EQ((*batch)[0].reserved, "r");

  // Given in reverse, the records must come back as port 2, then port 1. Sorting by path or by
  // address would turn them round.
  names.SetNameBatch("transferns", {"/t/b", "/t/a"}, {{"10.0.0.2", 2, ""}, {"10.0.0.1", 1, ""}});
  batch = names.GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].port, 2u);
  EXPECT_EQ((*batch)[1].port, 1u);

  // Mismatched lists pair up to the shorter one instead of reading past the end.
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {{"10.0.0.9", 9, ""}});
  batch = names.GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  // The one pair that remains joins the first path with the first record; the path /t/b has no
  // partner and is dropped.
  EXPECT_EQ((*batch)[0].port, 9u);
  // One path and no record make no pair, so the name ends up in the same state as after two empty
  // lists.
  names.SetNameBatch("transferns", {"/t/a"}, {});
  EXPECT_EQ(names.GetName("transferns").error(), "shortname length to zk node empty");
}

// Only the share of each record is checked, not the order of picks. A picker stuck on one record
// would count 4000 or 0, both far outside the accepted range of 1681 to 2319.
TEST(NameContainerTest, GetNamePicksEachOfTwoRecordsAboutHalfTheTime) {
  NameContainer names;
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {{"10.0.0.1", 1, ""}, {"10.0.0.2", 2, ""}});
  int first = 0;
  constexpr int kPicks = 4000;
  for (int i = 0; i < kPicks; ++i) {
    auto r = names.GetName("transferns");
    ASSERT_TRUE(r.ok());
    // The port tells the records apart: 1 belongs to the first.
    if (r->second == 1u) ++first;
  }
  // Binomial(4000, 0.5) has a standard deviation of about 32: 10 of them either way.
  EXPECT_GT(first, kPicks / 2 - 320);
  EXPECT_LT(first, kPicks / 2 + 320);
}

TEST(NameContainerTest, GetInstanceGivesPortTextOrNothing) {
  // GetInstance takes no container, so the record has to go into the process-wide one, where it
  // stays for the rest of the process.
  Names().SetNameBatch("heartbeatns", {"/h/a"}, {{"127.0.0.1", 8433, ""}});
  EXPECT_EQ(GetInstance("heartbeatns"), (std::pair<std::string, std::string>{"127.0.0.1", "8433"}));
  // A failed lookup is not reported as an error here: both strings are simply empty, and callers
  // have to test for that.
  EXPECT_EQ(GetInstance("no-such-name"), (std::pair<std::string, std::string>{}));
}

TEST(NameNodeContentTest, RecordsWithoutIpOrPortAreRefused) {
  // A null text or a negative port leaves the field out of the message, while port 0 is written as
  // a real 0. The wider signed type leaves room for -1 beside the ports.
  auto encode = [](const char* ip, int64_t port, const char* reserved) {
    tolvik3::NameNodeContent m;
    if (ip) m.set_ip(ip);
    if (port >= 0) m.set_port(static_cast<uint32_t>(port));
    if (reserved) m.set_reserved(reserved);
    // The partial form skips the check for required fields, so a message without ip or port can
    // still be turned into bytes.
    return m.SerializePartialAsString();
  };
  struct Case {
    std::string data;
    bool ok;
    std::string errHas;
  } cases[] = {
      {encode("10.1.2.3", 8433, nullptr), true, ""},
      {encode("10.1.2.3", 8433, "\x01\x02"), true, ""},
      {encode("10.1.2.3", 0, nullptr), false, "invalid address 10.1.2.3:0"},
      {encode("10.1.2.3", -1, nullptr), false, "port"},
      {encode(nullptr, 8433, nullptr), false, "ip"},
      {"", false, "ip"},
      {"\xff\xff\xff", false, "decode"},
  };
  // An empty input is a valid encoding of a message without fields, so its error names the missing
  // ip. Three 0xff bytes are a number that never ends, which fails in the decoder itself.
  for (const auto& c : cases) {
    auto r = DecodeNameNodeContent(c.data);
    EXPECT_EQ(r.ok(), c.ok) << c.errHas;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.errHas), std::string::npos) << r.error();
    }
  }
  // The reserved bytes are not text, yet they must come through unchanged.
  auto full = DecodeNameNodeContent(encode("10.1.2.3", 8433, "\x01\x02"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->ip, "10.1.2.3");
  EXPECT_EQ(full->port, 8433u);
  EXPECT_EQ(full->reserved, "\x01\x02");
}

TEST(NodeAddressTest, OnlyAHostAndAPortAreAccepted) {
  // A host name of n characters in labels of 49.
  const auto longName = [](size_t n) {
    std::string s(n, 'a');
    // Dots go to positions 49, 99, 149 and so on: n = 120 gives labels of 49, 49 and 20. A
    // multiple of 50 would end the name in a dot, so the lengths used here must not be one.
    for (size_t i = 49; i < n; i += 50) s[i] = '.';
    return s;
  };
  const struct {
    std::string host;
    uint32_t port;
    bool ok;
  } cases[] = {
      {"10.1.2.3", 8433, true},
      {"0.0.0.0", 1, true},
      {"255.255.255.255", 65535, true},
      {"transfer-1.dc2.example.net", 8433, true},
      {"localhost", 80, true},
      {"a", 80, true},
      {"x1.2.3.4", 80, true},
      {"[::1]", 8433, true},
      {"[fe80::1%eth0]", 8433, false},
      {"::1", 8433, false},
      {"fe80::1", 8433, false},
      {"[10.1.2.3]", 8433, false},
      {"10.1.2.3", 0, false},
      {"10.1.2.3", 65536, false},
      {"10.1.2.3", 4294967295u, false},
      {"", 8433, false},
      {" ", 8433, false},
      {" 10.1.2.3", 8433, false},
      {"10.1.2.3 ", 8433, false},
      {"10.1.2 .3", 8433, false},
      {"unix:/run/transfer.sock", 8433, false},
      {"unix-abstract:x", 8433, false},
      {"http://10.1.2.3", 8433, false},
      {"dns:///transfer", 8433, false},
      {"10.1.2.3:9000", 8433, false},
      {"256.1.2.3", 8433, false},
      {"999.1.1.1", 8433, false},
      {"10.1.2", 8433, false},
      {"10.1.2.3.4", 8433, false},
      {"1.2.3.4.", 8433, false},
      {"0010.1.2.3", 8433, false},
      {"-host", 8433, false},
      {"host-", 8433, false},
      {"a..b", 8433, false},
      {".host", 8433, false},
      {"host_name", 8433, false},
      {"h\nost", 8433, false},
      {std::string(63, 'a') + ".b", 8433, true},
      {std::string(64, 'a') + ".b", 8433, false},
      {longName(kMaxHostName), 8433, true},
      {longName(kMaxHostName + 1), 8433, false},
  };
  for (const auto& c : cases) {
    const base::Status st = CheckNodeAddress(c.host, c.port);
    // The quotes make leading and trailing blanks visible in a failure.
    EXPECT_EQ(st.ok(), c.ok) << "\"" << c.host << "\":" << c.port;
  }
  // The refusal shows the host escaped, so that it cannot start a log line.
  EXPECT_EQ(CheckNodeAddress("h\nost", 1).message(), "invalid address h\\nost:1");
}

}  // namespace
}  // namespace agent::nameservice
