// The collectors over shell pipelines: TCP states and port checks as samples, with failing runs,
// and one port check against real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../sys/fake_shell.h"
#include "../sys/fake_ss.h"
#include "funcs/ports.h"
#include "funcs/socket_stat.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "sys/socket_stat.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<define::MetricValue>;

// Sets four fields and leaves the rest as a new MetricValue has them, so an expected sample is
// built in one call.
define::MetricValue gauge(const char* metric, const std::string& tags, double v) {
  define::MetricValue m;
  m.Metric = metric;
  m.Tags = tags;
  m.Value = v;
  m.MetricType = "gauge";
  return m;
}

TEST(SocketStatSummaryMetrics, ThreeSamplesInOrderOrNoneWhenSsFails) {
  agent::testing::FakeShell shell;
  // The states come in another order than the samples, whose order is fixed: establish, timewait,
  // closewait. LISTEN gives no sample, and CLOSE-WAIT, absent here, is still reported as 0.
  shell.Ok(sys::kSocketStatCmd, "TIME-WAIT 3\nLISTEN 5\nESTAB 12\n");
  EXPECT_EQ(SocketStatSummaryMetrics(shell.runner()),
            Items(Samples{gauge("sys.host.tcp.establish.count", "", 12),
                          gauge("sys.host.tcp.timewait.count", "", 3),
                          gauge("sys.host.tcp.closewait.count", "", 0)}));

  shell.Fail(sys::kSocketStatCmd, "exit status 1");
  Items got;
  const std::string logged =
      agent::testing::LoggedBy([&] { got = SocketStatSummaryMetrics(shell.runner()); });
  // An empty list, not an absent one: got starts without a value, so this also shows that the
  // collector returned a list.
  EXPECT_EQ(got, Items(Samples{}));
  EXPECT_NE(logged.find("[funcs][SocketStatSummaryMetrics] get ss info failed: exit status 1"),
            std::string::npos)
      << logged;
}

TEST(PortMetrics, OneSamplePerPortUntilACheckFails) {
  // A pipeline ends with the status of its last command, here wc, which would hide a failing ss.
  // So the count leaves over descriptor 3, while the status of ss goes over descriptor 4 into s
  // and becomes the exit status, or 1 if s is empty. The awk pattern looks at the last field but
  // one, the local address, and anchors the port at its end, so 22 does not match 2222.
  EXPECT_EQ(PortCheckCmd(22),
            "{ s=$( { { ss -tlnua 2>/dev/null; echo $? >&4; }|awk '$(NF-1)~/:22$/'|wc -l >&3; } "
            "4>&1 ) || exit; exit \"${s:-1}\"; } 3>&1");
  const struct Case {
    const char* name;
    std::vector<uint32_t> ports;
    Samples want;
    // Commands expected to run, the failing one included: 22 and 80 make 2, and 443 is not tried.
    size_t runs;
  } cases[] = {
      {"the check of 80 fails: 443 waits for the next pass",
       {22, 80, 443},
       {gauge("sys.host.port.alive", "port=22", 1)},
       2},
      {"v4 and v6 sockets, none, unreadable count",
       {8080, 9000, 9100},
       {gauge("sys.host.port.alive", "port=8080", 1), gauge("sys.host.port.alive", "port=9000", 0),
        gauge("sys.host.port.alive", "port=9100", 0)},
       3},
      {"no ports", {}, {}, 0},
  };
  for (const Case& c : cases) {
    agent::testing::FakeShell shell;
    shell.Ok(PortCheckCmd(22), "1\n");
    shell.Fail(PortCheckCmd(80), "exit status 1");
    shell.Ok(PortCheckCmd(443), "1\n");
    // The count is reduced to alive or not: 2 matching sockets give 1, not 2. Below, "0" gives 0,
    // and so does empty output from a command that succeeded.
    shell.Ok(PortCheckCmd(8080), "2\n");
    shell.Ok(PortCheckCmd(9000), "0\n");
    shell.Ok(PortCheckCmd(9100), "");
    EXPECT_EQ(PortMetrics(c.ports, shell.runner()), Items(c.want)) << c.name;
    EXPECT_EQ(shell.calls.size(), c.runs) << c.name;
    for (const auto& [cmd, timeout] : shell.calls) EXPECT_EQ(timeout, 5s) << cmd;
  }
}

TEST(PortMetrics, ATimedOutCheckIsNoDeadPort) {
  agent::testing::FakeShell shell;
  // A timeout says nothing about the port, so the pass must end without a sample of 0 for it, and
  // with its own log text.
  shell.TimeOut(PortCheckCmd(22), "");
  Items got;
  const std::string logged =
      agent::testing::LoggedBy([&] { got = PortMetrics({22}, shell.runner()); });
  EXPECT_EQ(got, Items(Samples{}));
  EXPECT_NE(logged.find("[sys][PortMetrics] exec cmd:" + PortCheckCmd(22) + " timeout, killed"),
            std::string::npos)
      << logged;
}

// A failing ss is no reading: no TCP counts of zero and no dead ports, one ERROR line for the
// ports' pass and the collector's line for the TCP counts.
TEST(ShellCollectors, AFailingSsGivesNoSamples) {
  using Mode = agent::testing::FakeSs::Mode;
  for (const auto& c : agent::testing::FakeSs::kFailures) {
    SCOPED_TRACE(c.error);
    const agent::testing::FakeSs ss(c.mode);
    Items tcp, ports;
    const std::string tcpLog =
        agent::testing::LoggedBy([&] { tcp = SocketStatSummaryMetrics(ss.runner()); });
    EXPECT_EQ(tcp, Items(Samples{}));
    // The newline after the error pins the end of the message, so text added behind it would fail
    // the test.
    EXPECT_NE(tcpLog.find(std::string("[funcs][SocketStatSummaryMetrics] get ss info failed: ") +
                          c.error + "\n"),
              std::string::npos)
        << tcpLog;

    // Two ports are asked for, so a pass that went on after the first failure would log a second
    // error.
    const std::string portLog = agent::testing::LoggedBy([&] {
      ports = PortMetrics({22, 80}, ss.runner());
    });
    EXPECT_EQ(ports, Items(Samples{}));
    // Equal first and last positions mean at most one match. They are also equal when there is
    // none, so the next check has to prove that the line exists.
    EXPECT_EQ(portLog.find("[ERROR]"), portLog.rfind("[ERROR]")) << portLog;
    EXPECT_NE(portLog.find("[ERROR][sys][PortMetrics] exec cmd:" + PortCheckCmd(22) +
                           " failed, error:" + c.error + "\n"),
              std::string::npos)
        << portLog;
  }

  // A working ss through the same pipelines.
  const agent::testing::FakeSs ss(
      Mode::kWorks,
      "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
      "tcp   LISTEN 0      128    0.0.0.0:22         0.0.0.0:*\n"
      "tcp   ESTAB  0      0      10.0.0.5:22        10.0.0.9:51000\n"
      "tcp   ESTAB  0      0      10.0.0.5:51001     10.0.0.9:80\n");
  // Port 22 is the local end of two rows and gives 1. Port 80 appears only as a peer's port, which
  // does not count, so it gives 0.
  EXPECT_EQ(PortMetrics({22, 80}, ss.runner()),
            Items(Samples{gauge("sys.host.port.alive", "port=22", 1),
                          gauge("sys.host.port.alive", "port=80", 0)}));
}

TEST(PortMetrics, LiveCheckOfALoopbackListenerAndAClosedPort) {
  if (!testing::OnPath("ss")) {
    GTEST_SKIP() << "ss is not installed";
  }
  testsupport::LoopbackListener listener;
  // Checked before the cast, since a negative port would turn into a large unsigned number.
  ASSERT_GT(listener.port(), 0);
  const uint32_t open = static_cast<uint32_t>(listener.port());
  const int closedPort = testsupport::FreeLoopbackPort();
  ASSERT_GT(closedPort, 0);
  const uint32_t closed = static_cast<uint32_t>(closedPort);

  // The listener must stay in scope until this pass is over, or its port would be closed too.
  const Items got = PortMetrics({open, closed}, sys::RunShell);
  EXPECT_EQ(got, Items(Samples{gauge("sys.host.port.alive", "port=" + std::to_string(open), 1),
                               gauge("sys.host.port.alive", "port=" + std::to_string(closed), 0)}));
}

}  // namespace
}  // namespace agent::funcs
