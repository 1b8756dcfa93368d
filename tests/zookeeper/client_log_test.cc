// The client library's diagnostics reach the plain logger without the library's own prefix,
// and a failure the client repeats many times a second is written once.
#include "zookeeper/client_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace agent::zookeeper {
namespace {

TEST(ClientLogTest, PlainLineKeepsLevelAndTagAndDropsRepeats) {
  ::testing::internal::CaptureStderr();
  ClientLogLine("2026-01-02 03:04:05,678:123(0x7f00aa):ZOO_ERROR@check_events@2985: refused\n");
  ClientLogLine("2026-01-02 03:04:05,729:123(0x7f00aa):ZOO_ERROR@check_events@2985: refused\n");
  ClientLogLine("2026-01-02 03:04:05,800:123(0x7f00aa):ZOO_WARN@zookeeper_interest@2561: wait\n");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d client_log\.cc:\d+: (ZOO_[A-Z]+@[a-z_]+@\d+: \w+)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    messages.push_back((*it)[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"ZOO_ERROR@check_events@2985: refused",
                                                "ZOO_WARN@zookeeper_interest@2561: wait"}))
      << out;
}

}  // namespace
}  // namespace agent::zookeeper
