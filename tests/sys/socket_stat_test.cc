// TCP state counts: the parser over captured "ss" summaries and the runs that fail.
#include "sys/socket_stat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_shell.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using States = std::map<std::string, double>;

TEST(ParseSocketStatSummary, ThreeStatesAlwaysOthersNever) {
  const struct Case {
    const char* name;
    const char* text;
    States want;
  } cases[] = {
      {"unreported state is 0, others ignored",
       "ESTAB 12\nTIME-WAIT 3\nLISTEN 5\n",
       {{"ESTAB", 12}, {"TIME-WAIT", 3}, {"CLOSE-WAIT", 0}}},
      {"nothing at all", "", {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
      {"count not a number, line of one word",
       "CLOSE-WAIT many\nESTAB\nTIME-WAIT 4",
       {{"ESTAB", 0}, {"TIME-WAIT", 4}, {"CLOSE-WAIT", 0}}},
      {"awk's order is any order",
       "FIN-WAIT-1 1\nCLOSE-WAIT 7\nSYN-SENT 2\nESTAB 1024\n",
       {{"ESTAB", 1024}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSocketStatSummary(c.text), c.want) << c.name;
}

TEST(SocketStatSummary, RunsTheSummaryAndFailsWithItsRun) {
  testing::FakeShell shell;
  shell.Ok(kSocketStatCmd, "ESTAB 2\n");
  auto got = SocketStatSummary(shell.runner());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (States{{"ESTAB", 2}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}));
  ASSERT_EQ(shell.calls.size(), 1u);
  EXPECT_EQ(shell.calls[0].first, "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'");
  EXPECT_EQ(shell.calls[0].second, 3s);

  shell.Fail(kSocketStatCmd, "exit status 1");
  std::string logged = testing::LoggedBy([&] { got = SocketStatSummary(shell.runner()); });
  EXPECT_EQ(got.error(), "exit status 1");
  EXPECT_NE(logged.find(std::string("[sys][SocketStatSummary] exec cmd:") + kSocketStatCmd +
                        " failed, error:exit status 1"),
            std::string::npos)
      << logged;

  // Cut short by the time-out, awk never printed its counts: that is no reading of zero.
  shell.TimeOut(kSocketStatCmd, "");
  logged = testing::LoggedBy([&] { got = SocketStatSummary(shell.runner()); });
  EXPECT_FALSE(got.ok());
  EXPECT_NE(logged.find(std::string("[sys][SocketStatSummary] exec cmd:") + kSocketStatCmd +
                        " timeout, killed"),
            std::string::npos)
      << logged;
}

TEST(SocketStatSummary, LiveSummarySeesALoopbackConnection) {
  if (!testing::OnPath("ss")) {
    GTEST_SKIP() << "ss is not installed";
  }
  testsupport::LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto got = SocketStatSummary(RunShell);
  ::close(client);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_GE(got.value()["ESTAB"], 2);  // both ends of the connection
  EXPECT_EQ(got.value().size(), 3u);   // ESTAB, TIME-WAIT and CLOSE-WAIT, nothing else
}

}  // namespace
}  // namespace agent::sys
