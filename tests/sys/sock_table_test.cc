// The socket table: netlink dumps over recorded answers, the /proc/net fallback over fixtures,
// the bound, and the live kernel's dump beside ss.
#include "sys/sock_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <set>

#include "fake_shell.h"
#include "recorded_diag.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "sys/command.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

using agent::testing::DiagDoneMsg;
using agent::testing::DiagErrorMsg;
using agent::testing::DiagSocketMsg;
using agent::testing::RecordedDiag;
using agent::testing::RecordedSource;
using Tcp = SockProtocol;

// Checks how DiagDump and ReadSockTable build their socket lists. Recorded netlink datagrams and
// fixture /proc/net texts go in, and the entries, their order, the fallback from one source to the
// other and the count beyond the bound are compared. The last two tests read the live kernel
// instead and skip where ss or socket diagnostics are not available. The numbers here are the
// kernel's socket states: netlink carries them as they are and /proc/net prints them in hex, so 0A
// in a fixture line is kListen, 10.
constexpr uint8_t kEstab = 1, kTimeWait = 6, kCloseWait = 8, kListen = 10, kUnconn = 7;

// Expected entries hold only protocol, state and local port, so a listener and a connection
// accepted on the same port differ by state alone.
SockEntry tcp(uint8_t state, uint16_t port) { return {Tcp::kTcp, state, port}; }
SockEntry udp(uint8_t state, uint16_t port) { return {Tcp::kUdp, state, port}; }

// Every case compares what the callback was given, the closing status and the request sent.
// Sockets met before a failure have already been handed over, as the refused and silent cases
// show, so a caller that wants all or nothing must drop them itself. The leftovers case puts a
// foreign end message, numbered 77, ahead of the real answer: obeying it would end the dump well
// with no sockets.
TEST(DiagDump, ReadsRecordedAnswersToTheirEnd) {
  // Two messages in one datagram, with the same port on purpose: both must come through, with no
  // merging by port.
  const std::string twoSockets =
      DiagSocketMsg(AF_INET, kListen, 22) + DiagSocketMsg(AF_INET, kEstab, 22);
  // Alone in its datagram, so the case expects no port at all: a message whose tail is absent must
  // be refused before its socket is handed over.
  std::string cutShort = DiagSocketMsg(AF_INET, kEstab, 80);
  cutShort.resize(cutShort.size() - 8);  // the length field now claims more than there is
  const struct Case {
    const char* name;
    // One string is one datagram and may hold several messages. When a case has no end message,
    // the receive after the last string fails, which gives the "temporarily unavailable" error.
    std::vector<std::string> datagrams;
    std::vector<uint16_t> ports;  // handed over, in order
    const char* error;            // "": the dump ends well
  } cases[] = {
      {"two datagrams, the end in the second",
       {twoSockets, DiagSocketMsg(AF_INET, kTimeWait, 50000) + DiagDoneMsg()},
       {22, 22, 50000},
       ""},
      {"no sockets", {DiagDoneMsg()}, {}, ""},
      {"an earlier request's leftovers are passed over",
       {DiagSocketMsg(AF_INET, kEstab, 1, 77) + DiagDoneMsg(77), twoSockets + DiagDoneMsg()},
       {22, 22},
       ""},
      {"no diagnostics module",
       {DiagErrorMsg(ENOENT)},
       {},
       "netlink dump: No such file or directory"},
      {"refused after some sockets",
       {twoSockets, DiagErrorMsg(EPERM)},
       {22, 22},
       "netlink dump: Operation not permitted"},
      {"the kernel falls silent before the end",
       {twoSockets},
       {22, 22},
       "netlink receive: Resource temporarily unavailable"},
      {"a message cut short", {cutShort}, {}, "netlink dump answer malformed"},
      {"a message of another type",
       {agent::testing::DiagMsg(0x30, "abcd", 4) + DiagDoneMsg()},
       {},
       "netlink dump message of type 48"},
  };
  for (const Case& c : cases) {
    auto requests = std::make_shared<RecordedDiag::Requests>();
    // Answers are keyed by family and protocol, so the datagrams are found only if the dump asks
    // for IPv4 TCP.
    RecordedDiag ch({{{AF_INET, IPPROTO_TCP}, c.datagrams}}, requests);
    std::vector<uint16_t> ports;
    const base::Status got = DiagDump(ch, AF_INET, IPPROTO_TCP, 5, [&](const TcpSocket& s) {
      ports.push_back(s.ends.local.port);
      EXPECT_EQ(s.ends.local.addr, *config::ParseIpAddr("127.0.0.1")) << c.name;
    });
    // A status that is ok has an empty message, so one comparison covers good and bad endings; the
    // next line checks that ok() agrees with it.
    EXPECT_EQ(got.message(), c.error) << c.name;
    EXPECT_EQ(got.ok(), *c.error == '\0') << c.name;
    EXPECT_EQ(ports, c.ports) << c.name;
    ASSERT_EQ(requests->size(), 1u);
    // Bit n of the mask asks for state n. Only bits 6, 10 and 12 are looked at; a mask without one
    // of them would make the kernel leave those sockets out without any error.
    EXPECT_EQ((*requests)[0].idiag_states & (1u << kTimeWait | 1u << kListen | 1u << 12),
              1u << kTimeWait | 1u << kListen | 1u << 12)
        << "every state up to connection requests is asked for";
  }
}

// /proc/net fixtures, as a little-endian host prints them.
constexpr char kProcTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 10 1\n"
    "   1: 0100007F:0016 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 11 1\n"
    "   2: 0100007F:C351 0100007F:0050 06 00000000:00000000 03:00001770 00000000 0 0 0 3\n";
// An IPv6 address is printed as four 32-bit words in host order, so the last word of ::1 reads
// 01000000 here. Ports are plain hex numbers: 1F90 is 8080. State 08 is kCloseWait.
constexpr char kProcTcp6[] =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000 0 0 20 1\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C352 08 "
    "00000000:00000000 00:00000000 00000000 0 0 21 1\n";
// State 07 is what an unconnected UDP socket shows, and port 0035 is 53. The slot number has three
// digits, so the parser cannot count on a fixed column.
constexpr char kProcUdp[] =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout\n"
    "  100: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 30 2 0\n";
// Port 0222 is 546, the second entry of kFromProcUdp.
constexpr char kProcUdp6[] =
    "  sl  local_address                         remote_address                        st\n"
    "  200: 00000000000000000000000000000000:0222 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000 0 0 40 2 0\n";

// Sets up both sources with different ports: the recorded kernel lists 2022, 8443 and 5353, the
// files list 22, 50001, 8080, 53 and 546. An expected list therefore shows which source was read,
// and a mixture of the two within one protocol cannot pass.
class ReadSockTableTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no test sees a directory without its
  // tables.
  void SetUp() override {
    if (std::endian::native == std::endian::big) {
      GTEST_SKIP() << "fixture texts are a little-endian host's";
    }
    // Has to come before the writes, since opening an output file does not create its parent
    // directories.
    std::filesystem::create_directories(dir_ / "proc/net");
    write("tcp", kProcTcp);
    write("tcp6", kProcTcp6);
    write("udp", kProcUdp);
    write("udp6", kProcUdp6);
  }
  void write(const char* table, const std::string& text) {
    std::ofstream(dir_ / "proc/net" / table) << text;
  }
  base::Root root() const { return base::Root(dir_.path().string()); }

  // The four dumps of a working kernel.
  static RecordedDiag::Answers kernel() {
    // Covers the shapes a good dump can take: the end in a datagram of its own, the end behind a
    // socket, and an end with no sockets. The last, for IPv6 UDP, is a success and must not set
    // off the fallback.
    return {
        {{AF_INET, IPPROTO_TCP},
         {DiagSocketMsg(AF_INET, kListen, 2022) + DiagSocketMsg(AF_INET, kEstab, 2022),
          DiagDoneMsg()}},
        {{AF_INET6, IPPROTO_TCP}, {DiagSocketMsg(AF_INET6, kCloseWait, 8443) + DiagDoneMsg()}},
        {{AF_INET, IPPROTO_UDP}, {DiagSocketMsg(AF_INET, kUnconn, 5353) + DiagDoneMsg()}},
        {{AF_INET6, IPPROTO_UDP}, {DiagDoneMsg()}},
    };
  }
  // IPv4 entries come before IPv6 ones; the comparison is of whole vectors, so order counts.
  static const inline std::vector<SockEntry> kFromKernelTcp = {
      tcp(kListen, 2022), tcp(kEstab, 2022), tcp(kCloseWait, 8443)};
  // The lines of tcp in file order, then those of tcp6. Port C351 in the fixture is 50001.
  static const inline std::vector<SockEntry> kFromProcTcp = {
      tcp(kListen, 22), tcp(kEstab, 22), tcp(kTimeWait, 50001), tcp(kListen, 8080),
      tcp(kCloseWait, 8080)};
  static const inline std::vector<SockEntry> kFromProcUdp = {udp(kUnconn, 53), udp(kUnconn, 546)};

  // The framework builds a new fixture object for each test, so a test may delete tables without
  // touching the next one's.
  testsupport::TempDir dir_{"agent_sock_table_test"};
};

// Takes the first list by value, so the shared expected lists stay as they are.
std::vector<SockEntry> join(std::vector<SockEntry> a, const std::vector<SockEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The choice of source is made per protocol, not per dump. If one of a protocol's two dumps fails,
// both its families come from /proc/net, while the other protocol keeps its netlink answer.
TEST_F(ReadSockTableTest, NetlinkFirstProcNetForEachProtocolItFails) {
  auto noUdpModule = kernel();
  // Only the IPv4 half of UDP is refused, yet the expected ports are 53 and 546 from the files:
  // the IPv6 dump that would have worked does not count by itself.
  noUdpModule[{AF_INET, IPPROTO_UDP}] = {DiagErrorMsg(ENOENT)};
  auto brokenV6 = kernel();  // the v4 half was read and must not stay
  // One socket and no end message, so the dump breaks off. Neither port 1 nor the 2022 entries
  // read before it may appear in the result.
  brokenV6[{AF_INET6, IPPROTO_TCP}] = {DiagSocketMsg(AF_INET6, kEstab, 1)};
  const struct Case {
    const char* name;
    SockSource src;
    bool udp;
    std::vector<SockEntry> want;
  } cases[] = {
      {"TCP only", RecordedSource(kernel(), root()), false, kFromKernelTcp},
      {"TCP and UDP", RecordedSource(kernel(), root()), true,
       join(kFromKernelTcp, {udp(kUnconn, 5353)})},
      {"netlink refused", agent::testing::ProcOnlySource(root()), true,
       join(kFromProcTcp, kFromProcUdp)},
      {"no UDP diagnostics", RecordedSource(noUdpModule, root()), true,
       join(kFromKernelTcp, kFromProcUdp)},
      {"a TCP dump breaks off", RecordedSource(brokenV6, root()), false, kFromProcTcp},
  };
  for (const Case& c : cases) {
    auto got = ReadSockTable(c.src, c.udp);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value().sockets, c.want) << c.name;
    EXPECT_EQ(got.value().truncated, 0u) << c.name;
  }

  // The four dumps go out as asked: TCP, then UDP, IPv4 before IPv6, each under a seq of its own.
  auto requests = std::make_shared<RecordedDiag::Requests>();
  ASSERT_TRUE(ReadSockTable(RecordedSource(kernel(), root(), requests), true).ok());
  // Stops the test on any other number, since the loop below indexes four requests.
  ASSERT_EQ(requests->size(), 4u);
  const std::pair<int, int> asked[] = {{AF_INET, IPPROTO_TCP},
                                       {AF_INET6, IPPROTO_TCP},
                                       {AF_INET, IPPROTO_UDP},
                                       {AF_INET6, IPPROTO_UDP}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*requests)[i].sdiag_family, asked[i].first) << i;
    EXPECT_EQ((*requests)[i].sdiag_protocol, asked[i].second) << i;
  }
}

// A single absent table is normal on some hosts and costs only its own sockets. With no table left
// there is nothing to report, and an empty list would wrongly say that the host has no sockets.
TEST_F(ReadSockTableTest, ATableMissingIsPassedOverBothMissingFail) {
  std::filesystem::remove(dir_ / "proc/net/tcp6");  // a host without IPv6
  auto got = ReadSockTable(agent::testing::ProcOnlySource(root()), false);
  ASSERT_TRUE(got.ok()) << got.error();
  // The three lines of the tcp fixture; the two of tcp6 went with their file.
  EXPECT_EQ(got.value().sockets.size(), 3u);

  std::filesystem::remove(dir_ / "proc/net/tcp");
  got = ReadSockTable(agent::testing::ProcOnlySource(root()), false);
  ASSERT_FALSE(got.ok());
  // Both reasons must survive: netlink's comes first, then a semicolon, then the one from
  // /proc/net.
  EXPECT_TRUE(got.error().starts_with("netlink socket: Permission denied; ")) << got.error();
  EXPECT_NE(got.error().find("proc/net/tcp"), std::string::npos) << got.error();
}

// A channel that lists n sockets, a datagram full at a time, as a busy host's kernel would.
class ManySockets final : public DiagChannel {
 public:
  explicit ManySockets(size_t n) : left_(n) {}
  // Keeps the request's sequence number for the answers to echo and opens a new dump. The count of
  // sockets is not refilled, so a second dump on the same channel holds only the end message. The
  // header is copied out because the bytes of a string view need not be aligned for it.
  base::Status Send(std::string_view request) override {
    nlmsghdr h{};
    std::memcpy(&h, request.data(), sizeof h);
    seq_ = h.nlmsg_seq;
    done_ = false;
    return base::Status::Ok();
  }
  // Packs as many whole messages as the buffer takes. The end message joins them if there is still
  // room for one more socket message, else it goes out with the next call. The buffer must hold at
  // least one socket message, or the length is 0 and the dump makes no progress.
  base::Result<size_t> Receive(std::span<char> buf) override {
    // Makes a reader that goes on past the end message get an error rather than a second ending.
    if (done_) return base::Result<size_t>::Error("receive after the end");
    const std::string one = DiagSocketMsg(AF_INET, kEstab, 443, seq_);
    size_t len = 0;
    for (; left_ > 0 && len + one.size() <= buf.size(); --left_, len += one.size()) {
      std::memcpy(buf.data() + len, one.data(), one.size());
    }
    if (left_ == 0 && len + one.size() <= buf.size()) {
      const std::string end = DiagDoneMsg(seq_);
      std::memcpy(buf.data() + len, end.data(), end.size());
      len += end.size();
      done_ = true;
    }
    return len;
  }

 private:
  // Counts down across all dumps on this channel.
  size_t left_;
  uint32_t seq_ = 0;
  bool done_ = false;
};

// Runs at the bound exactly and at 1000 past it. The first must leave nothing out and log no
// error; the second must hold the bound's number of entries, count 1000 as truncated and log that
// once.
TEST(ReadSockTable, SocketsBeyondTheBoundAreCountedNotHeld) {
  for (size_t listed : {kSockTableMaxSockets, kSockTableMaxSockets + 1000}) {
    const SockSource src{.open = [listed]() -> base::Result<std::unique_ptr<DiagChannel>> {
                           // IPv4 holds them all; the IPv6 dump that follows on the same channel is
                           // empty.
                           return std::unique_ptr<DiagChannel>(new ManySockets(listed));
                         },
                         .root = {}};
    base::Result<SockTable> got = SockTable{};
    const std::string logged = agent::testing::LoggedBy([&] { got = ReadSockTable(src, false); });
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().sockets.size(), kSockTableMaxSockets);
    EXPECT_EQ(got.value().truncated, listed - kSockTableMaxSockets);
    if (listed == kSockTableMaxSockets) {
      EXPECT_EQ(logged.find("[ERROR]"), std::string::npos) << logged;
      continue;
    }
    // First and last match at the same place means at most one error line; the check after it
    // shows that there is one.
    EXPECT_EQ(logged.find("[ERROR]"), logged.rfind("[ERROR]")) << logged;
    EXPECT_NE(logged.find("[ERROR][sys][ReadSockTable] 1000 sockets beyond the bound of " +
                          std::to_string(kSockTableMaxSockets) + " left out\n"),
              std::string::npos)
        << logged;
  }
}

// One bound covers all the tables together. The files hold 7 sockets, 5 TCP and 2 UDP; with a
// bound of 4 the first four TCP entries stay and the other 3 are counted, UDP ones among them.
TEST_F(ReadSockTableTest, TheBoundHoldsForProcNetToo) {
  auto got = ReadSockTable(agent::testing::ProcOnlySource(root()), true, 4);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().sockets,
            std::vector<SockEntry>(kFromProcTcp.begin(), kFromProcTcp.begin() + 4));
  EXPECT_EQ(got.value().truncated, 3u);
}

// The listening TCP ports of a listing of "ss -Htln": the port after the last ':' of the
// fourth word.
std::set<uint16_t> ssListening() {
  const CommandResult r = RunShell("ss -Htln", std::chrono::seconds(5));
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  std::set<uint16_t> out;
  ForEachLine(r.out, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() < 4) return;
    uint64_t port = 0;
    // Searching from the right matters for IPv6: "[::]:22" has colons in the address, and only
    // what follows the last one is the port. The range check comes before the cast, which would
    // otherwise wrap a larger number into a valid port.
    if (ParseU64(f[3].substr(f[3].rfind(':') + 1), port) && port <= 65535) {
      out.insert(static_cast<uint16_t>(port));
    }
  });
  return out;
}

// A default SockSource reads the live host. On failure the test is marked failed and an empty set
// returned, so the caller can still run to its end and close its socket.
std::set<uint16_t> nativeListening() {
  auto t = ReadSockTable(SockSource{}, false);
  EXPECT_TRUE(t.ok()) << t.error();
  std::set<uint16_t> out;
  if (!t.ok()) return out;
  for (const SockEntry& s : t.value().sockets) {
    // The set merges a port listened on over both IPv4 and IPv6, as ssListening's does, so the two
    // can be compared.
    if (s.state == kListen) out.insert(s.localPort);
  }
  return out;
}

TEST(ReadSockTable, LiveListeningPortsAgreeWithSs) {
  if (!agent::testing::OnPath("ss")) GTEST_SKIP() << "ss is not installed";
  testsupport::LoopbackListener own;
  ASSERT_GT(own.port(), 0);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v6, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then writes the chosen
  // port back into this structure.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Without a usable IPv6 loopback the test goes on with the IPv4 listener alone.
  const bool haveV6 =
      ::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(v6, 4) == 0;
  socklen_t len = sizeof a;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len);

  // Read natively before and after ss: a port that comes or goes meanwhile differs by one read.
  const auto before = nativeListening();
  const auto ss = ssListening();
  const auto after = nativeListening();
  ::close(v6);
  // Both of the test's own listeners are open during all three reads, so unlike other ports they
  // must be in every set.
  for (const auto* set : {&before, &ss, &after}) {
    EXPECT_TRUE(set->contains(static_cast<uint16_t>(own.port())));
    if (haveV6) {
      EXPECT_TRUE(set->contains(ntohs(a.sin6_port)));
    }
  }
  for (uint16_t p : ss) {
    EXPECT_TRUE(before.contains(p) || after.contains(p)) << "ss lists " << p << " alone";
  }
  // Only a port seen both before and after is required of ss; one that closed in between proves
  // nothing.
  for (uint16_t p : before) {
    if (after.contains(p)) {
      EXPECT_TRUE(ss.contains(p)) << "ss misses " << p;
    }
  }
}

TEST(ReadSockTable, LiveDumpIsTheKernelsNotTheFallback) {
  // The live table comes from netlink where netlink works: a root without /proc/net still reads.
  testsupport::LoopbackListener own;
  ASSERT_GT(own.port(), 0);
  // Opened only to see whether diagnostics exist here; without them the read below would have no
  // source left.
  auto ch = OpenDiagChannel();
  if (!ch.ok()) GTEST_SKIP() << "no socket diagnostics here: " << ch.error();
  auto t = ReadSockTable(SockSource{.root = base::Root("/nonexistent")}, true);
  // The semicolon ties the text to netlink's half of the error, which ends with one. Without it,
  // the missing table files under /nonexistent could give the same words and turn a real failure
  // into a skip.
  if (!t.ok() && t.error().find("No such file or directory;") != std::string::npos) {
    GTEST_SKIP() << "no TCP or UDP diagnostics module: " << t.error();
  }
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_NE(std::find(t.value().sockets.begin(), t.value().sockets.end(),
                      tcp(kListen, static_cast<uint16_t>(own.port()))),
            t.value().sockets.end());
}

}  // namespace
}  // namespace agent::sys
