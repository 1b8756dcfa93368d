// Uploads handed over by other programs: the outcome table of the plain and the gray upload.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fake_upstream.h"
#include "grpc/counters.h"
#include "grpc/transfer.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

::tolvik3::TransferRequest Request(int n, const std::string& token = "0000000042") {
  ::tolvik3::TransferRequest r;
  // The session id and ip stay unset, so that a test can see what the upload fills in. An empty
  // token is how a row asks for the refusal of a request without one.
  r.set_token(token);
  for (int i = 0; i < n; ++i) {
    auto* mv = r.add_metricvalues();
    mv->set_metric("app.qps");
    mv->set_value(i);
  }
  return r;
}

::tolvik3::TransferResponse Reply(int64_t total, int64_t invalid) {
  ::tolvik3::TransferResponse r;
  // The counts are free of the request's size: a reply of 9 to a request of 3 points shows which
  // of the two totals an outcome takes. The latency of 7 is the value CountersFollowTheReplies
  // looks for.
  r.set_total(total);
  r.set_invalid(invalid);
  r.set_latency(7);
  return r;
}

// One row of the outcome table: the request, the state of the upstream while it is sent, and the
// status text and result map that must come back.
struct UploadCase {
  const char* name;
  bool gray;
  ::tolvik3::TransferRequest req;
  // kServer lists the fake server under the name and lets it answer, kNoName lists no address at
  // all, and kDown lists the address but makes the server answer the call with UNAVAILABLE.
  enum { kServer, kNoName, kDown } where;
  ::tolvik3::TransferResponse reply;
  std::string wantError;  // empty: success
  ResultMap want;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetAll(); }
  FakeUpstream up_;
};

TEST_F(UploadTest, OutcomeTable) {
  // Must match the code and text that the loop below hands to FailWith, since the caller sees the
  // gRPC status in this form both as error and as Message.
  const std::string kRefused = "rpc error: code = UNAVAILABLE desc = maintenance";
  // Total is the size of the request, and Valid is that size less the reply's invalid count: 3
  // points answered by Reply(5, 1) give Total 3, Valid 2, Invalid 1, while the Message quotes the
  // reply's 5. An upload counts as failed when no point is valid, as with Reply(9, 3), but
  // succeeds when some are. The gray rows differ in shape: their key is SessionID, they carry
  // Invalid even when it is 0, and they have no RetCode.
  std::vector<UploadCase> cases = {
      {"empty",
       false,
       Request(0),
       UploadCase::kServer,
       {},
       "",
       {{"Total", 0},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "empty point"},
        {"RetCode", 110104}}},
      {"no address",
       false,
       Request(2),
       UploadCase::kNoName,
       {},
       "get transfer addr from zk failed",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "get transfer addr from zk failed"},
        {"RetCode", 110105}}},
      {"no token",
       false,
       Request(2, ""),
       UploadCase::kServer,
       {},
       "Third part request token is empty",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}}},
      {"call fails",
       false,
       Request(2),
       UploadCase::kDown,
       {},
       kRefused,
       {{"Total", 2}, {"Valid", 0}, {"SessionId", ""}, {"Message", kRefused}, {"RetCode", 110108}}},
      {"all invalid",
       false,
       Request(3),
       UploadCase::kServer,
       Reply(9, 3),
       "points total:3,invalid num:3",
       {{"Total", 3},
        {"Valid", 0},
        {"Invalid", 3},
        {"SessionId", ""},
        {"Message", "points total:3,invalid num:3"},
        {"RetCode", 110109}}},
      {"some invalid",
       false,
       Request(3),
       UploadCase::kServer,
       Reply(5, 1),
       "",
       {{"Total", 3},
        {"Valid", 2},
        {"Invalid", 1},
        {"SessionId", ""},
        {"Message", "points total:5,invalid num:1"}}},
      {"all valid",
       false,
       Request(3),
       UploadCase::kServer,
       Reply(3, 0),
       "",
       {{"Total", 3}, {"Valid", 3}, {"SessionId", ""}}},
      {"gray empty",
       true,
       Request(0),
       UploadCase::kServer,
       {},
       "",
       {{"Total", 0}, {"Invalid", 0}, {"SessionID", ""}}},
      {"gray no address",
       true,
       Request(2),
       UploadCase::kNoName,
       {},
       "get UpdateGary addr from zk failed",
       {{"Total", 2},
        {"Invalid", 0},
        {"SessionID", ""},
        {"Message", "get transfer addr from zk failed"}}},
      {"gray no token",
       true,
       Request(1, ""),
       UploadCase::kServer,
       {},
       "Third part request token is empty",
       {{"Total", 1},
        {"Invalid", 0},
        {"SessionID", ""},
        {"Message", "Third part request token is empty"}}},
      {"gray all invalid",
       true,
       Request(3),
       UploadCase::kServer,
       Reply(9, 3),
       "points total:9,invalid num:3",
       {{"Total", 3},
        {"Invalid", 3},
        {"SessionID", ""},
        {"Message", "points total:9,invalid num:3"}}},
      {"gray some invalid",
       true,
       Request(3),
       UploadCase::kServer,
       Reply(5, 1),
       "",
       {{"Total", 3},
        {"Valid", 2},
        {"Invalid", 1},
        {"SessionID", ""},
        {"Message", "points total:5,invalid num:1"}}},
      {"gray all valid",
       true,
       Request(3),
       UploadCase::kServer,
       Reply(3, 0),
       "",
       {{"Total", 3}, {"Valid", 3}, {"Invalid", 0}, {"SessionID", ""}}},
  };
  // The rows are not const because an upload writes the missing session id and ip into the request
  // it is given.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* name = c.gray ? nameservice::kTransferGray : nameservice::kTransferNs;
    // The name is set again for each row, so that an address listed for an earlier row cannot
    // serve a kNoName row.
    testing::SetNames(name, c.where == UploadCase::kNoName ? std::vector<std::string>{}
                                                           : std::vector<std::string>{up_.addr()});
    // Set in both directions for the same reason: without the OK, the failure of the kDown row
    // would carry over to the rows after it.
    up_.FailWith(c.where == UploadCase::kDown
                     ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "maintenance")
                     : ::grpc::Status::OK);
    up_.SetTransferReply(c.reply);
    // The fake server lives through the whole table, so a row is judged by how much the list of
    // updates grew.
    size_t callsBefore = up_.updates().size();
    auto r = c.gray ? ThirdPartGrayUpload(c.req, 0) : ThirdPartUpload(c.req, 0);
    EXPECT_EQ(r.status.ok(), c.wantError.empty());
    EXPECT_EQ(r.status.message(), c.wantError);
    // Comparing the JSON text covers keys as well as values, and a failing row prints both maps in
    // full.
    EXPECT_EQ(ResultMapToJson(r.result), ResultMapToJson(c.want));
    // An empty request and an empty token must be turned away before the server is called. For
    // kDown the expected growth is 0 too, as a refused call does not count among the updates.
    bool called =
        c.where == UploadCase::kServer && c.req.metricvalues_size() > 0 && !c.req.token().empty();
    EXPECT_EQ(up_.updates().size() - callsBefore, called ? 1u : 0u);
  }
}

TEST_F(UploadTest, CallerSessionAndIpAreKeptOrFilledIn) {
  testing::SetNames(nameservice::kTransferNs, {up_.addr()});
  auto req = Request(1);
  auto r = ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  // The map reports what the caller sent; the wire carries a generated id and our ip.
  EXPECT_EQ(std::get<std::string>(r.result["SessionId"]), "");
  // A copy, because it is compared again after further uploads.
  auto sent = up_.updates().back();
  EXPECT_TRUE(testing::IsUuidV4(sent.sessionid())) << sent.sessionid();
  EXPECT_EQ(sent.ip(), "127.0.0.9");
  EXPECT_EQ(sent.token(), "0000000042");  // the caller's token, not the agent's
  // The gray copy of the same request sees what the first call filled in.
  FakeUpstream gray;
  // A second server under the gray name keeps the two uploads apart, so back() on each is the one
  // meant.
  testing::SetNames(nameservice::kTransferGray, {gray.addr()});
  ASSERT_TRUE(ThirdPartGrayUpload(req, 0).status.ok());
  // Equal ids prove that the first upload wrote its generated id into req itself and that the
  // second kept it instead of generating another.
  EXPECT_EQ(gray.updates().back().sessionid(), sent.sessionid());

  auto own = Request(1);
  own.set_sessionid("caller-session");
  own.set_ip("10.0.0.77");
  r = ThirdPartUpload(own, 1);
  // With an id from the caller, the map and the wire agree; the ip is likewise passed on as given.
  EXPECT_EQ(std::get<std::string>(r.result["SessionId"]), "caller-session");
  EXPECT_EQ(up_.updates().back().sessionid(), "caller-session");
  EXPECT_EQ(up_.updates().back().ip(), "10.0.0.77");
}

TEST_F(UploadTest, CountersFollowTheReplies) {
  testing::SetNames(nameservice::kTransferNs, {up_.addr()});
  testing::SetNames(nameservice::kTransferGray, {up_.addr()});
  // These counters belong to the process and may already hold points of earlier tests, so the
  // growth is checked and not the value.
  int64_t ok = ThirdPartSuccessNum.load(), grayOk = ThirdPartGraySuccessNum.load();
  // Both names lead to the same server, so this one reply answers the plain and the gray upload: 4
  // points, of which 2 are invalid.
  up_.SetTransferReply(Reply(4, 2));
  auto req = Request(4);
  EXPECT_TRUE(ThirdPartUpload(req, 0).status.ok());
  EXPECT_TRUE(ThirdPartGrayUpload(req, 0).status.ok());
  EXPECT_EQ(ThirdPartSuccessNum.load() - ok, 4);  // invalid points included
  EXPECT_EQ(ThirdPartGraySuccessNum.load() - grayOk, 4);
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 2);
  EXPECT_EQ(ThirdPartGrayInvalidPoints.load(), 2);
  EXPECT_EQ(ThirdPartCurrentLatency.load(), 7);
  EXPECT_EQ(ThirdPartGrayCurrentLatency.load(), 7);
}

}  // namespace
}  // namespace agent::grpc

namespace agent::grpc {
namespace {

// Uploads to one address share one long-lived connection (one peer at the server, whatever the
// number of uploads); when that server leaves, the next upload goes to the one the name lists.
TEST(UploadChannelsTest, OneConnectionPerAddressUntilItsServerLeaves) {
  // Called by hand, as this test does not use the UploadTest fixture.
  testing::ResetAll();
  // Held by pointer so that the server can be destroyed halfway through the test.
  auto first = std::make_unique<testing::FakeUpstream>();
  testing::FakeUpstream second;
  testing::SetNames(nameservice::kTransferNs, {first->addr()});
  for (int i = 0; i < 20; ++i) {
    auto req = Request(1);
    ASSERT_TRUE(ThirdPartUpload(req, 1).status.ok()) << i;
  }
  // A peer is the client's end of a connection. Uploads over separate connections would come from
  // different ports and leave more than one entry in the set.
  std::set<std::string> peers;
  for (const auto& s : first->seen()) peers.insert(s.peer);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(GGrpcCache().GetConnNums().size(), 0u);  // not in the transfer cache or its gauges

  // The name moves to the second server before the first one goes, so that an upload looking for a
  // new address already finds the right one.
  testing::SetNames(nameservice::kTransferNs, {second.addr()});
  first.reset();  // gone: its connection is closed
  auto req = Request(1);
  auto failed = ThirdPartUpload(req, 1);  // over the old channel, or to the new server
  // Both outcomes are allowed for the first upload after the change, since it may still go out on
  // the old channel. One failure is the limit: the next upload has to succeed.
  if (!failed.status.ok()) {
    auto again = Request(1);
    EXPECT_TRUE(ThirdPartUpload(again, 1).status.ok());
  }
  // Holds on both paths: either the first upload arrived here, or it failed on the old channel and
  // the second one arrived.
  EXPECT_EQ(second.updates().size(), 1u);
}

}  // namespace
}  // namespace agent::grpc
