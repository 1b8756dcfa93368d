// The agent's token and callers' tokens reach the server but never a log line.
#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

using testing::FakeUpstream;

TEST(TokenLogTest, TokensReachTheServerButNoLogLine) {
  testsupport::TempDir dir("grpc_token_log");
  ASSERT_FALSE(dir.path().empty());
  log::InitLogger(dir.path().string(), "agent", ".log", 0, "DEBUG");

  FakeUpstream up;
  testing::ResetAll();
  testing::SetNames(nameservice::kTransferNs, {up.addr()});
  testing::SetNames(nameservice::kTransferGray, {up.addr()});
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

}  // namespace
}  // namespace agent::grpc
