// The agent's token and callers' tokens reach the server but never a log line; an upload's lines
// are bounded excerpts.
#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "grpc/transfer.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

// The framework logger at DEBUG in a directory of the test's own, and the transfer services at
// the fake upstream.
class TokenLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    log::InitLogger(dir.path().string(), "agent", ".log", 0, "DEBUG");
    testing::ResetAll();
    testing::SetNames(nameservice::kTransferNs, {up.addr()});
    testing::SetNames(nameservice::kTransferGray, {up.addr()});
  }
  testsupport::TempDir dir{"grpc_token_log"};
  FakeUpstream up;
};

TEST_F(TokenLogTest, TokensReachTheServerButNoLogLine) {
  const std::string callerToken = "7770009991";

  ::testing::internal::CaptureStderr();
  std::vector<define::MetricValue> batch{{"cpu.idle", "h", "", 1, 1, "gauge", 60}};
  ASSERT_TRUE(Update(batch, 0).ok());
  ASSERT_TRUE(UpdateGray(batch).ok());
  ::tolvik3::TransferStringRequest::MetricValue sv;
  sv.set_metric("m");
  ASSERT_TRUE(StringUpdate({sv}).ok());
  ::tolvik3::TransferRequest req;
  req.set_token(callerToken);
  req.add_metricvalues()->set_metric("app.qps");
  ASSERT_TRUE(ThirdPartUpload(req, 0).status.ok());
  ASSERT_TRUE(ThirdPartGrayUpload(req, 0).status.ok());
  up.FailWith({::grpc::StatusCode::UNAVAILABLE, "down"});
  EXPECT_FALSE(Update(batch, 0).ok());
  EXPECT_FALSE(ThirdPartUpload(req, 0).status.ok());
  log::Flush();
  std::string logged =
      ::testing::internal::GetCapturedStderr() + testsupport::ReadAllFiles(dir.path());

  // Every request line was written, and none carries a token.
  for (const char* line : {"[grpc][Update] request to transfer:", "[grpc][UpdateGary] request",
                           "[grpc][StringUpdate] request", "[grpc][ThirdPartUpdate] request",
                           "[grpc][ThirdPartGaryUpload] request"})
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  EXPECT_EQ(logged.find(testing::kToken), std::string::npos);
  EXPECT_EQ(logged.find(callerToken), std::string::npos);

  int own = 0, callers = 0;
  for (const auto& s : up.seen()) {
    own += s.token == testing::kToken;
    callers += s.token == callerToken;
  }
  EXPECT_EQ(own, 4);      // Update twice, UpdateGray, StringUpdate
  EXPECT_EQ(callers, 3);  // ThirdPartUpload twice, ThirdPartGrayUpload
}

// A large upload shows at INFO as a bounded excerpt with its length, whole (masked) at DEBUG
// only; an upstream failure that echoes the request cannot start a log line of its own.
TEST_F(TokenLogTest, UploadLinesAreExcerptsAndOnlyDebugShowsTheWholeBody) {
  ::tolvik3::TransferRequest req;
  req.set_token("7770009991");
  for (int i = 0; i < 300; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric("app.qps");
    mv->set_tags("n=" + std::to_string(i));
  }
  auto linesWith = [&](const std::string& what) {
    log::Flush();
    std::vector<std::string> out;
    for (const auto& l : testsupport::SplitLines(testsupport::ReadAllFiles(dir.path()))) {
      if (l.find(what) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_TRUE(ThirdPartUpload(req, 0).status.ok());
  const auto info = linesWith("[INFO][grpc][ThirdPartUpdate] request to transfer:");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_LT(info[0].size(), log::kExcerptBytes + 200);
  EXPECT_TRUE(info[0].ends_with(" bytes)")) << info[0];
  const auto whole = linesWith("[DEBUG][grpc][ThirdPartUpdate] request to transfer:");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_NE(whole[0].find("\"n=299\""), std::string::npos);

  log::SetLogLevel("INFO");
  ASSERT_TRUE(ThirdPartUpload(req, 0).status.ok());
  EXPECT_EQ(linesWith("request to transfer:").size(), 3u);  // one more, the excerpt

  up.FailWith({::grpc::StatusCode::INVALID_ARGUMENT,
               "bad request\n[ERROR] forged line " + std::string(3000, 'x')});
  EXPECT_FALSE(ThirdPartUpload(req, 0).status.ok());
  const auto failed = linesWith("[ERROR][grpc][ThirdPartUpdate] sender to transfer:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("bad request\\n[ERROR] forged line xxx"), std::string::npos);
  EXPECT_TRUE(failed[0].ends_with(" bytes)")) << failed[0];
  EXPECT_EQ(linesWith("forged").size(), 1u) << "the forged text starts no line of its own";
  EXPECT_EQ(linesWith("7770009991").size(), 0u);
}

}  // namespace
}  // namespace agent::grpc
