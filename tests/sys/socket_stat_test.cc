// TCP state counts: the parser over captured "ss" summaries and the runs that fail.
#include "sys/socket_stat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_shell.h"
#include "fake_ss.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using States = std::map<std::string, double>;

// Follows the TCP state counts from text to live host: the parser alone, then the command run
// through a scripted shell, then the real pipeline with a failing and a working ss, and last a
// connection on this machine. The counts pass from ss through awk to the parser, whose result
// holds the same three states in each case here, 0 where the text gives no usable number. Since a
// zero is thus a real reading, a run that failed has to come back as an error, which is what most
// of the later checks are about.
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
  // Answers are scripted per command text, so a different command would not get this one.
  shell.Ok(kSocketStatCmd, "ESTAB 2\n");
  auto got = SocketStatSummary(shell.runner());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (States{{"ESTAB", 2}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}));
  ASSERT_EQ(shell.calls.size(), 1u);
  // Descriptor 4 carries ss's exit status into the command substitution, while descriptor 3 takes
  // awk's output around it to the real standard output. If awk fails, "|| exit" ends with awk's
  // status; otherwise the run ends with ss's, or with 1 if none was written. A plain pipe would
  // report awk's status only.
  EXPECT_EQ(shell.calls[0].first,
            "{ s=$( { { ss -tan; echo $? >&4; }|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}' "
            ">&3; } 4>&1 ) || exit; exit \"${s:-1}\"; } 3>&1");
  EXPECT_EQ(shell.calls[0].second, 3s);

  // Scripts the same command anew, and the result variable is reused, so the error checked next
  // must come from this second run.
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

// Runs CheckedPipeline's text in a real shell. The second part's failure wins when both fail: 3
// and 5 give 5. A part killed by a signal shows as 128 plus the signal number, so kill -9 gives
// 137, and a program that is not found gives 127.
TEST(CheckedPipeline, FailsWithEitherPart) {
  const struct {
    const char *first, *rest;
    const char* error;  // "": the run works
    // Checked for failed runs too: wc still prints its count of 1 when the first part exits with
    // 3, so output alone does not show that a run worked.
    const char* out;
  } cases[] = {
      {"printf 'a\\nb\\n'", "wc -l", "", "2\n"},
      {"sh -c 'echo a; exit 3'", "wc -l", "exit status 3", "1\n"},
      {"sh -c 'kill -9 $$'", "wc -l", "exit status 137", "0\n"},
      {"no-such-program-here", "wc -l", "exit status 127", "0\n"},
      {"echo a", "sh -c 'cat; exit 5'", "exit status 5", "a\n"},
      {"sh -c 'exit 3'", "sh -c 'exit 5'", "exit status 5", ""},
  };
  for (const auto& c : cases) {
    const std::string cmd = CheckedPipeline(c.first, c.rest);
    const CommandResult r = RunShell(cmd, 10s);
    EXPECT_EQ(r.status.message(), c.error) << cmd;
    EXPECT_EQ(r.status.ok(), *c.error == '\0') << cmd;
    EXPECT_EQ(r.out, c.out) << cmd;
  }
}

// ss's own failure fails the run, though awk at the end of the pipeline would have printed
// nothing and ended well: no counts of zero.
TEST(SocketStatSummary, AFailingSsFailsTheRun) {
  using Mode = testing::FakeSs::Mode;
  for (const auto& c : testing::FakeSs::kFailures) {
    SCOPED_TRACE(c.error);
    const testing::FakeSs ss(c.mode);
    // Starts as a good, empty result, so the check for failure below can pass only if the call
    // replaced it.
    base::Result<States> got = States{};
    const std::string logged = testing::LoggedBy([&] { got = SocketStatSummary(ss.runner()); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_NE(logged.find(std::string("[sys][SocketStatSummary] exec cmd:") + kSocketStatCmd +
                          " failed, error:" + c.error + "\n"),
              std::string::npos)
        << logged;
  }

  // The same pipeline passes a working ss's listing through.
  const testing::FakeSs ss(Mode::kWorks,
                           "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
                           "ESTAB 0 0 127.0.0.1:22 127.0.0.1:50000\n"
                           "TIME-WAIT 0 0 127.0.0.1:80 127.0.0.1:50001\n"
                           "ESTAB 0 0 127.0.0.1:50000 127.0.0.1:22\n");
  // The heading line is no connection and must not be counted; the three others give two ESTAB and
  // one TIME-WAIT.
  auto got = SocketStatSummary(ss.runner());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (States{{"ESTAB", 2}, {"TIME-WAIT", 1}, {"CLOSE-WAIT", 0}}));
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
  // Returns once the kernel has completed the handshake; the server side need not call accept for
  // its end to be established.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Has to run while the client is still open, as closing it takes the connection out of ESTAB.
  auto got = SocketStatSummary(RunShell);
  ::close(client);
  ASSERT_TRUE(got.ok()) << got.error();
  // A lower limit, because the host may have other connections.
  EXPECT_GE(got.value()["ESTAB"], 2);  // both ends of the connection
  EXPECT_EQ(got.value().size(), 3u);   // ESTAB, TIME-WAIT and CLOSE-WAIT, nothing else
}

}  // namespace
}  // namespace agent::sys
