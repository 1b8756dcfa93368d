// The collectors over the socket table: TCP states and port checks as samples from recorded
// kernel answers, failing reads, and both beside the ss pipelines they stand for on this host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../sys/fake_shell.h"
#include "../sys/recorded_diag.h"
#include "funcs/ports.h"
#include "funcs/socket_stat.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "sys/socket_stat.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
using agent::testing::DiagDoneMsg;
using agent::testing::DiagSocketMsg;
using Samples = std::vector<define::MetricValue>;

constexpr uint8_t kEstab = 1, kTimeWait = 6, kCloseWait = 8, kListen = 10, kUnconn = 7;

define::MetricValue gauge(const char* metric, const std::string& tags, double v) {
  define::MetricValue m;
  m.Metric = metric;
  m.Tags = tags;
  m.Value = v;
  m.MetricType = "gauge";
  return m;
}

// A host with sshd on 22 over IPv4 and IPv6, a connection into it, a resolver on UDP 53, a
// client connection from local port 8080 and a time-wait left on 9000.
agent::testing::RecordedDiag::Answers host() {
  return {
      {{AF_INET, IPPROTO_TCP},
       {DiagSocketMsg(AF_INET, kListen, 22) + DiagSocketMsg(AF_INET, kEstab, 22) +
            DiagSocketMsg(AF_INET, kEstab, 8080),
        DiagSocketMsg(AF_INET, kTimeWait, 9000) + DiagSocketMsg(AF_INET, kCloseWait, 40000) +
            DiagDoneMsg()}},
      {{AF_INET6, IPPROTO_TCP},
       {DiagSocketMsg(AF_INET6, kListen, 22) + DiagSocketMsg(AF_INET6, kEstab, 443) +
        DiagSocketMsg(AF_INET6, kTimeWait, 443) + DiagDoneMsg()}},
      {{AF_INET, IPPROTO_UDP}, {DiagSocketMsg(AF_INET, kUnconn, 53) + DiagDoneMsg()}},
      {{AF_INET6, IPPROTO_UDP}, {DiagDoneMsg()}},
  };
}

// A source that nothing can be read from: netlink refused and no /proc/net tables.
sys::SockSource unreadable() {
  return agent::testing::ProcOnlySource(base::Root("/nonexistent-root"));
}

TEST(SocketStatSummaryMetrics, ThreeSamplesInOrderOrNoneWhenTheReadFails) {
  EXPECT_EQ(SocketStatSummaryMetrics(agent::testing::RecordedSource(host())),
            Items(Samples{gauge("sys.host.tcp.establish.count", "", 3),
                          gauge("sys.host.tcp.timewait.count", "", 2),
                          gauge("sys.host.tcp.closewait.count", "", 1)}));

  Items got;
  const std::string logged =
      agent::testing::LoggedBy([&] { got = SocketStatSummaryMetrics(unreadable()); });
  EXPECT_EQ(got, Items(Samples{}));
  EXPECT_EQ(logged.find("[ERROR]"), logged.rfind("[ERROR]")) << logged;
  EXPECT_NE(logged.find("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: netlink "
                        "socket: Permission denied; "),
            std::string::npos)
      << logged;
}

TEST(PortMetrics, OneSamplePerPortFromOneRead) {
  const struct Case {
    const char* name;
    std::vector<uint32_t> ports;
    Samples want;
  } cases[] = {
      {"listening on IPv4 and IPv6, UDP, none",
       {22, 53, 9100},
       {gauge("sys.host.port.alive", "port=22", 1), gauge("sys.host.port.alive", "port=53", 1),
        gauge("sys.host.port.alive", "port=9100", 0)}},
      {"any TCP state counts, as the local end of a connection or a time-wait",
       {8080, 9000, 40000},
       {gauge("sys.host.port.alive", "port=8080", 1), gauge("sys.host.port.alive", "port=9000", 1),
        gauge("sys.host.port.alive", "port=40000", 1)}},
      {"beyond 16 bits, even 22 beyond it, is no port",
       {65536 + 22, 70000, 0},
       {gauge("sys.host.port.alive", "port=65558", 0),
        gauge("sys.host.port.alive", "port=70000", 0), gauge("sys.host.port.alive", "port=0", 0)}},
      {"no ports", {}, {}},
  };
  for (const Case& c : cases) {
    int opened = 0;
    sys::SockSource src = agent::testing::RecordedSource(host());
    src.open = [&opened, inner = src.open] {
      ++opened;
      return inner();
    };
    EXPECT_EQ(PortMetrics(c.ports, src), Items(c.want)) << c.name;
    // TCP and UDP each over a channel of its own; nothing at all for no ports.
    EXPECT_EQ(opened, c.ports.empty() ? 0 : 2) << c.name;
  }
}

// A failed read is no reading: no dead ports, one ERROR line for the pass.
TEST(PortMetrics, AFailedReadGivesNoSamples) {
  Items got;
  const std::string logged = agent::testing::LoggedBy([&] {
    got = PortMetrics({22, 80}, unreadable());
  });
  EXPECT_EQ(got, Items(Samples{}));
  EXPECT_EQ(logged.find("[ERROR]"), logged.rfind("[ERROR]")) << logged;
  EXPECT_NE(logged.find("[ERROR][sys][PortMetrics] read sockets failed, error:netlink socket: "
                        "Permission denied; "),
            std::string::npos)
      << logged;
}

// Sockets of the test's own on 127.0.0.1, held to the end of the test: a listener, a connection
// held open, one its client closed (the server end in close-wait), one closed by both ends (the
// client end in time-wait) and a UDP socket.
class OwnSockets {
 public:
  OwnSockets() {
    listener_ = open(SOCK_STREAM);
    sockaddr_in a = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0) {
      return;
    }
    listenPort = portOf(listener_);
    int server = -1;
    client_ = connectPair(server);
    server_ = server;
    closeWait_ = connectPair(server);
    ::close(closeWait_);
    closeWait_ = server;  // the server end stays open: close-wait
    int timeWaitClient = connectPair(server);
    timeWaitPort = portOf(timeWaitClient);
    ::close(timeWaitClient);  // the client closes first: its end waits
    ::close(server);
    clientPort = portOf(client_);
    udp_ = open(SOCK_DGRAM);
    a = loopback(0);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) udpPort = portOf(udp_);
  }
  ~OwnSockets() {
    for (int fd : {listener_, client_, server_, closeWait_, udp_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return listenPort > 0 && clientPort > 0 && udpPort > 0 && timeWaitPort > 0; }

  uint16_t listenPort = 0, clientPort = 0, udpPort = 0, timeWaitPort = 0;

 private:
  static int open(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  // A client connected to the listener; server gets the accepted end.
  int connectPair(int& server) {
    const int c = open(SOCK_STREAM);
    sockaddr_in a = loopback(listenPort);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return c;
  }

  int listener_ = -1, client_ = -1, server_ = -1, closeWait_ = -1, udp_ = -1;
};

double value(const Items& items, const std::string& metric) {
  if (!items) return -1;
  for (const auto& m : *items) {
    if (m.Metric == metric) return m.Value;
  }
  ADD_FAILURE() << metric << " missing";
  return -1;
}

TEST(SocketCollectors, LiveStateCountsAgreeWithSs) {
  if (!testing::OnPath("ss")) GTEST_SKIP() << "ss is not installed";
  const OwnSockets own;
  ASSERT_TRUE(own.ok());
  const sys::SockSource live;
  // The test's own time-wait shows once loopback has carried both ends' closing.
  for (int i = 0;
       i < 200 && value(SocketStatSummaryMetrics(live), "sys.host.tcp.timewait.count") < 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // Native reads before and after ss: what the host opens or closes meanwhile moves the figure
  // of ss between them, give or take a little for sockets that come and go again in between.
  const Items before = SocketStatSummaryMetrics(live);
  auto ss = sys::SocketStatSummary(sys::RunShell);
  const Items after = SocketStatSummaryMetrics(live);
  ASSERT_TRUE(ss.ok()) << ss.error();
  const std::pair<const char*, const char*> rows[] = {
      {"sys.host.tcp.establish.count", "ESTAB"},
      {"sys.host.tcp.timewait.count", "TIME-WAIT"},
      {"sys.host.tcp.closewait.count", "CLOSE-WAIT"},
  };
  for (const auto& [metric, state] : rows) {
    const double b = value(before, metric), a = value(after, metric), s = ss.value()[state];
    const double slack = 2 + std::max(a, b) / 20;  // a busy host's short-lived connections
    EXPECT_GE(s, std::min(a, b) - slack) << state;
    EXPECT_LE(s, std::max(a, b) + slack) << state;
  }
  // What the test holds itself is in every read.
  EXPECT_GE(value(before, "sys.host.tcp.establish.count"), 2);
  EXPECT_GE(value(before, "sys.host.tcp.closewait.count"), 1);
  EXPECT_GE(value(before, "sys.host.tcp.timewait.count"), 1);
  EXPECT_GE(ss.value()["ESTAB"], 2);
  EXPECT_GE(ss.value()["CLOSE-WAIT"], 1);
  EXPECT_GE(ss.value()["TIME-WAIT"], 1);
}

TEST(SocketCollectors, LivePortChecksAgreeWithSs) {
  if (!testing::OnPath("ss")) GTEST_SKIP() << "ss is not installed";
  const OwnSockets own;
  ASSERT_TRUE(own.ok());
  const int closed = testsupport::FreeLoopbackPort();
  ASSERT_GT(closed, 0);
  const std::vector<uint32_t> ports = {own.listenPort, own.clientPort, own.udpPort,
                                       own.timeWaitPort, static_cast<uint32_t>(closed)};
  const Items native = PortMetrics(ports, sys::SockSource{});
  Samples fromSs;
  for (uint32_t port : ports) {
    const sys::CommandResult r = sys::RunShell(PortCheckCmd(port), 5s);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    fromSs.push_back(gauge("sys.host.port.alive", "port=" + std::to_string(port),
                           sys::TrimSpace(r.out) != "0" ? 1 : 0));
  }
  EXPECT_EQ(native, Items(fromSs));
  ASSERT_TRUE(native.has_value());
  const Samples& got = *native;
  ASSERT_EQ(got.size(), ports.size());
  EXPECT_EQ(got[0].Value, 1);
  EXPECT_EQ(got[4].Value, 0) << "nothing on the closed port";
}

}  // namespace
}  // namespace agent::funcs
