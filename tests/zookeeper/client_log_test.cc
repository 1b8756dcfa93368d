// The client library's diagnostics reach the plain logger without the library's own prefix,
// and a failure the client repeats many times a second is written once.
#include "zookeeper/client_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace agent::zookeeper {
namespace {

TEST(ClientLogTest, PlainLineKeepsLevelAndTagAndDropsRepeatsWithinTheWindow) {
  base::SimClock clock;
  RepeatFilter filter(clock, std::chrono::seconds(10));
  const char* refused =
      "2026-01-02 03:04:05,678:123(0x7f00aa):ZOO_ERROR@check_events@2985: refused\n";
  ::testing::internal::CaptureStderr();
  ClientLogLine(refused, filter);
  ClientLogLine("2026-01-02 03:04:05,729:123(0x7f00aa):ZOO_ERROR@check_events@2985: refused\n",
                filter);
  ClientLogLine("2026-01-02 03:04:05,800:123(0x7f00aa):ZOO_WARN@zookeeper_interest@2561: wait\n",
                filter);
  clock.Advance(std::chrono::seconds(9));
  ClientLogLine(refused, filter);  // still within the window
  clock.Advance(std::chrono::seconds(1));
  ClientLogLine(refused, filter);  // the window is over: written again
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Each line: "YYYY/MM/DD HH:MM:SS client_log.cc:LINE: message".
  std::vector<std::string> messages;
  for (const std::string& l : testsupport::SplitLines(out)) {
    ASSERT_GT(l.size(), 20u) << l;
    EXPECT_EQ(l[4], '/') << l;
    EXPECT_EQ(l[7], '/') << l;
    EXPECT_EQ(l[13], ':') << l;
    const size_t loc = l.find(" client_log.cc:");
    ASSERT_EQ(loc, 19u) << l;
    messages.push_back(l.substr(l.find(": ", loc) + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"ZOO_ERROR@check_events@2985: refused",
                                                "ZOO_WARN@zookeeper_interest@2561: wait",
                                                "ZOO_ERROR@check_events@2985: refused"}))
      << out;
}

}  // namespace
}  // namespace agent::zookeeper
