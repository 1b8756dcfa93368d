// Transfer calls against a loopback server: addresses, session ids, token, counters, failures
// and their classification.
#include "grpc/transfer.h"

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "grpc/counters.h"
#include "grpc/outcome.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

// The samples differ only in their tag: Batch(3) carries cpu=cpu0 to cpu=cpu2. Zero gives an empty
// batch.
std::vector<define::MetricValue> Batch(int n) {
  std::vector<define::MetricValue> b;
  for (int i = 0; i < n; ++i)
    b.push_back(
        {"cpu.idle", "127.0.0.9", "cpu=cpu" + std::to_string(i), 97.5, 1700000000, "gauge", 60});
  return b;
}

// Only the main transfer name is listed. The gray name stays empty after the reset, so tests that
// need it list a server themselves.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, since it empties the name lists as well as the caches.
    testing::ResetAll();
    testing::SetNames(nameservice::kTransferNs, {up_.addr()});
  }
  FakeUpstream up_;
};

TEST_F(TransferTest, UpdateDeliversTheBatchWithIdentityAndCounts) {
  ::tolvik3::TransferResponse reply;
  reply.set_total(3);
  reply.set_latency(1234567);
  up_.SetTransferReply(reply);
  int64_t before = TransferSuccessNum.load();

  ASSERT_TRUE(Update(Batch(3), 0).ok());
  // Another second argument and another batch size, yet the connection of the first call is
  // reused, as the last check shows.
  ASSERT_TRUE(Update(Batch(2), 1).ok());

  auto got = up_.updates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ip(), "127.0.0.9");
  EXPECT_EQ(got[0].token(), testing::kToken);
  ASSERT_EQ(got[0].metricvalues_size(), 3);
  // Index 2 is the last of three samples, so its tag also shows that the order was kept.
  const auto& mv = got[0].metricvalues(2);
  EXPECT_EQ(mv.metric(), "cpu.idle");
  EXPECT_EQ(mv.tags(), "cpu=cpu2");
  // Exact comparison works because 97.5 has an exact binary form.
  EXPECT_EQ(mv.value(), 97.5);
  EXPECT_EQ(mv.timestamp(), 1700000000);
  EXPECT_EQ(mv.metrictype(), "gauge");
  EXPECT_EQ(mv.frequency(), 60);
  for (const auto& r : got) EXPECT_TRUE(testing::IsUuidV4(r.sessionid())) << r.sessionid();
  EXPECT_NE(got[0].sessionid(), got[1].sessionid());
  // Counts the samples sent, 3 + 2 = 5. Adding up the totals in the replies would give 3 + 3 = 6.
  EXPECT_EQ(TransferSuccessNum.load() - before, 5);
  EXPECT_EQ(TransferCurrentLatency.load(), 1234567);
  // The maximum may already be higher from an earlier test in the process, so only a lower bound
  // is checked.
  EXPECT_GE(TransferMaxLatency.load(), 1234567);
  // Both sends went over one cached connection.
  EXPECT_EQ(GGrpcCache().GetConnNums()[up_.addr()], 1);
}

TEST_F(TransferTest, EmptyBatchMakesNoCall) {
  int64_t created = TransferCreateGrpcConnections.load();
  // Starts at a wrong value, so finding kOk afterwards proves that Update wrote it.
  SendOutcome o = SendOutcome::kPermanent;
  EXPECT_TRUE(Update({}, 0, &o).ok());
  EXPECT_EQ(o, SendOutcome::kOk);
  EXPECT_TRUE(up_.seen().empty());
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created);
}

TEST_F(TransferTest, AddressFailuresAndGrayWithoutName) {
  testing::SetNames(nameservice::kTransferNs, {});
  SendOutcome o;
  auto st = Update(Batch(1), 0, &o);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
  EXPECT_EQ(o, SendOutcome::kTransient);
  // The list is empty here too, yet the missing address is what gets reported.
  EXPECT_EQ(StringUpdate({}).message(), "get transfer addr from zk failed");

  // A fixed transfer.addr works without the name service; the gray copy still needs its name.
  auto cfg = testing::BaseConfig();
  // The name list is still empty, so success below can only come from this address.
  cfg.Transfer.Addr = up_.addr();
  testing::Publish(cfg);
  EXPECT_TRUE(Update(Batch(1), 0).ok());
  ::tolvik3::TransferStringRequest::MetricValue sv;
  sv.set_metric("plugin.state");
  sv.set_value("running");
  EXPECT_TRUE(StringUpdate({sv}).ok());
  EXPECT_EQ(UpdateGray(Batch(1)).message(), "get UpdateGary addr from zk failed");
  // One Update and one StringUpdate. The calls that found no address never reached the server.
  EXPECT_EQ(up_.seen().size(), 2u);
}

TEST_F(TransferTest, GraySendsToTheGrayNameOnly) {
  FakeUpstream gray;
  testing::SetNames(nameservice::kTransferGray, {gray.addr()});
  auto cfg = testing::BaseConfig();
  cfg.Transfer.Addr = up_.addr();  // never used by the gray copy
  testing::Publish(cfg);
  ASSERT_TRUE(UpdateGray(Batch(2)).ok());
  ASSERT_TRUE(UpdateGray({}).ok());  // an empty batch is sent as it is
  // Both calls were stored, the empty one included, whereas Update makes no call for an empty
  // batch.
  ASSERT_EQ(gray.updates().size(), 2u);
  EXPECT_EQ(gray.updates()[0].metricvalues_size(), 2);
  EXPECT_EQ(gray.updates()[0].token(), testing::kToken);
  EXPECT_TRUE(up_.seen().empty());
  // Per-call connections: nothing is parked in the cache.
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());
}

// Runs each status through both Update and UpdateGray and expects the same class from both:
// UNAVAILABLE and RESOURCE_EXHAUSTED are transient, INVALID_ARGUMENT and PERMISSION_DENIED
// permanent.
TEST_F(TransferTest, FailuresAreReportedAndClassified) {
  struct Case {
    const char* name;
    ::grpc::Status fail;
    SendOutcome want;
  } cases[] = {
      {"unavailable", {::grpc::StatusCode::UNAVAILABLE, "down"}, SendOutcome::kTransient},
      {"overloaded", {::grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"}, SendOutcome::kTransient},
      {"refused", {::grpc::StatusCode::INVALID_ARGUMENT, "bad"}, SendOutcome::kPermanent},
      {"denied", {::grpc::StatusCode::PERMISSION_DENIED, "no"}, SendOutcome::kPermanent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.FailWith(c.fail);
    // Set to kOk so that an outcome left unwritten by Update would fail the check.
    SendOutcome o = SendOutcome::kOk;
    auto st = Update(Batch(1), 0, &o);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.fail.error_message()), std::string::npos) << st.message();
    EXPECT_EQ(o, c.want);
    // Every case starts a gray server on a port of its own, so the name has to be listed again
    // each time.
    FakeUpstream gray;
    gray.FailWith(c.fail);
    testing::SetNames(nameservice::kTransferGray, {gray.addr()});
    EXPECT_FALSE(UpdateGray(Batch(1), &o).ok());
    EXPECT_EQ(o, c.want);
  }
  // A server-side failure leaves the healthy connection in the cache.
  EXPECT_EQ(GGrpcCache().GetConnNums()[up_.addr()], 1);
}

TEST_F(TransferTest, UnreachableServerIsTransientAndItsConnectionIsDropped) {
  auto cfg = testing::BaseConfig();
  cfg.Transfer.Addr = testing::ClosedAddr();
  testing::Publish(cfg);
  SendOutcome o;
  EXPECT_FALSE(Update(Batch(1), 0, &o).ok());
  EXPECT_EQ(o, SendOutcome::kTransient);
  // An address missing from the map also reads as 0 through operator[], so this holds whether the
  // entry was removed or only its count fell.
  EXPECT_EQ(GGrpcCache().GetConnNums()[cfg.Transfer.Addr], 0);
}

}  // namespace
}  // namespace agent::grpc
