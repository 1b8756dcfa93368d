// /proc/net/tcp and tcp6 lines, and the four-tuple lookup over a fixture root.
#include "sys/tcp_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

// The kernel prints address words in host order; the texts below are a little-endian host's.
bool bigEndian() { return std::endian::native == std::endian::big; }

TcpEndpoint ep(const char* addr, uint16_t port) { return {*config::ParseIpAddr(addr), port}; }

// Headings reach the parser like any other line and must be refused by their form, not by their
// position in the file.
constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode                                                     ";
constexpr char kHeading6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

TEST(ParseProcNetTcpLine, ReadsBothTablesAndRefusesWhatIsNotASocketLine) {
  if (bigEndian()) GTEST_SKIP() << "fixture texts are a little-endian host's";
  struct Case {
    const char* name;
    const char* line;
    // No value means the line is refused as a whole; there is no partly filled socket.
    std::optional<TcpSocket> want;
  };
  const Case cases[] = {
      {"heading", kHeading, std::nullopt},
      {"heading tcp6", kHeading6, std::nullopt},
      {"listener",
       "   0: 00000000:07C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
       "354 1 000000007c23d609 100 0 0 10 0",
       TcpSocket{{ep("0.0.0.0", 1988), ep("0.0.0.0", 0)}, 10, 0, 354}},
      {"established IPv4",
       "   1: 0100007F:D2F0 0100007F:07C4 01 00000000:00000000 00:00000000 00000000  1000        0 "
       "54321 1 0000000000000000 20 4 30 10 -1",
       TcpSocket{{ep("127.0.0.1", 54000), ep("127.0.0.1", 1988)}, 1, 1000, 54321}},
      {"lower-case hex", "1: 0a01a8c0:0016 0100007f:abcd 01 0:0 0:0 0 65534 0 7",
       TcpSocket{{ep("192.168.1.10", 22), ep("127.0.0.1", 0xabcd)}, 1, 65534, 7}},
      {"time-wait has no holder",
       "   2: 0100007F:D2F2 0100007F:07C4 06 00000000:00000000 03:00001770 00000000     0        0 "
       "0 3 0000000000000000",
       TcpSocket{{ep("127.0.0.1", 54002), ep("127.0.0.1", 1988)}, 6, 0, 0}},
      {"IPv6 loopback",
       "   0: 00000000000000000000000001000000:A000 00000000000000000000000001000000:07C4 01 "
       "00000000:00000000 00:00000000 00000000     0        0 99 1 0000000000000000 20 4 1 10 -1",
       TcpSocket{{ep("::1", 40960), ep("::1", 1988)}, 1, 0, 99}},
      {"IPv4 over an IPv6 socket",
       "   1: 0000000000000000FFFF00000100007F:A001 0000000000000000FFFF00000100007F:07C4 01 "
       "00000000:00000000 00:00000000 00000000  4294967295        0 100 1",
       TcpSocket{{ep("127.0.0.1", 40961), ep("::ffff:127.0.0.1", 1988)}, 1, 4294967295u, 100}},
      {"IPv6 global",
       "   2: B80D0120000000000000000005000000:0050 B80D0120000000000000000006000000:C000 01 "
       "00000000:00000000 00:00000000 00000000  33 0 101 1",
       TcpSocket{{ep("2001:db8::5", 80), ep("2001:db8::6", 0xc000)}, 1, 33, 101}},
      {"no colon after slot", "1 0100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0 5", std::nullopt},
      {"bad hex digit", "1: 0100007G:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0 5", std::nullopt},
      {"short address", "1: 100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0 5", std::nullopt},
      {"long port", "1: 0100007F:D2F00 0100007F:07C4 01 0:0 0:0 0 0 0 5", std::nullopt},
      {"no port", "1: 0100007F 0100007F:07C4 01 0:0 0:0 0 0 0 5", std::nullopt},
      {"address of 12 digits", "1: 0100007F0000:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0 5",
       std::nullopt},
      {"uid not a number", "1: 0100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 -1 0 5", std::nullopt},
      {"uid beyond 32 bits", "1: 0100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 4294967296 0 5",
       std::nullopt},
      {"inode not a number", "1: 0100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0 x5", std::nullopt},
      {"state of three digits", "1: 0100007F:D2F0 0100007F:07C4 001 0:0 0:0 0 0 0 5", std::nullopt},
      {"cut short", "1: 0100007F:D2F0 0100007F:07C4 01 0:0 0:0 0 0 0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Compares the whole socket, so a wrong state, uid or inode fails a case as surely as a wrong
  // address.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProcNetTcpLine(c.line), c.want) << c.name;
  }
}

// Starts with proc/net present but empty. Each test writes the tables it needs, so it can also
// look at a host where one or both are absent.
class ProcFindTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test body as well; on a big-endian host the same texts would stand for other
    // addresses.
    if (bigEndian()) GTEST_SKIP() << "fixture texts are a little-endian host's";
    fs::create_directories(dir_ / "proc/net");
  }
  void write(const char* table, const std::string& text) {
    std::ofstream(dir_ / "proc/net" / table) << text;
  }
  base::Root root() const { return base::Root(dir_.path().string()); }
  testsupport::TempDir dir_{"agent_tcp_table_test"};
};

constexpr char kTcp[] =
    "  sl  local_address rem_address   st\n"
    "   0: 00000000:07C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 354 1\n"
    "   1: 0100007F:07C4 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000 0 0 355 1\n"
    "   2: 0100007F:D2F0 0100007F:07C4 01 00000000:00000000 00:00000000 00000000 1000 0 356 1\n";
constexpr char kTcp6[] =
    "  sl  local_address remote_address st\n"
    "   0: 0000000000000000FFFF00000100007F:A001 0000000000000000FFFF00000100007F:07C4 01 0:0 "
    "0:0 0 65534 0 400 1\n"
    "   1: 00000000000000000000000001000000:A000 00000000000000000000000001000000:07C4 01 0:0 "
    "0:0 0 0 0 401 1\n";

TEST_F(ProcFindTcpTest, FindsTheCallersEndInEitherTable) {
  write("tcp", kTcp);
  write("tcp6", kTcp6);
  struct Case {
    const char* name;
    // Local end first, then remote, as seen from the socket being looked for.
    TcpTuple t;
    uint64_t inode;  // 0: not found
  } cases[] = {
      {"IPv4 caller, not the server's end of the same connection",
       {ep("127.0.0.1", 54000), ep("127.0.0.1", 1988)},
       356},
      {"server's end", {ep("127.0.0.1", 1988), ep("127.0.0.1", 54000)}, 355},
      {"IPv4 caller holding an IPv6 socket", {ep("127.0.0.1", 40961), ep("127.0.0.1", 1988)}, 400},
      {"IPv6 caller", {ep("::1", 40960), ep("::1", 1988)}, 401},
      {"other port", {ep("127.0.0.1", 54001), ep("127.0.0.1", 1988)}, 0},
      {"other address", {ep("127.0.0.2", 54000), ep("127.0.0.1", 1988)}, 0},
      {"IPv6 text of an IPv4-only socket", {ep("::7f00:1", 54000), ep("::7f00:1", 1988)}, 0},
  };
  for (const auto& c : cases) {
    auto got = ProcFindTcp(root(), c.t);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    // Not found is shown as 0, which is clear here because no fixture line has inode 0.
    EXPECT_EQ(got->has_value() ? (*got)->inode : 0, c.inode) << c.name;
  }
}

// Separates "no such socket" from "could not tell". Missing tables and a search stopped by the
// bound are errors, so that a caller does not take them for an answer.
TEST_F(ProcFindTcpTest, MissingTablesAndTheLineBound) {
  const TcpTuple v4{ep("127.0.0.1", 54000), ep("127.0.0.1", 1988)};
  const TcpTuple v6{ep("::1", 40960), ep("::1", 1988)};
  // Neither table: an error, not "no socket".
  EXPECT_FALSE(ProcFindTcp(root(), v4).ok());
  // IPv6 switched off: no tcp6, IPv4 lookups still work, IPv6 ones fail.
  write("tcp", kTcp);
  auto got = ProcFindTcp(root(), v4);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)->uid, 1000u);
  // An IPv6 tuple can stand only in tcp6, so the tcp table that is present does not help it.
  EXPECT_FALSE(ProcFindTcp(root(), v6).ok());
  // The bound counts every line read, headings included, across both tables.
  write("tcp6", kTcp6);
  // The IPv4 socket is on the fourth line of tcp, after the heading, the listener and the server's
  // end. A bound of 4 just reaches it and 3 does not.
  ASSERT_TRUE(ProcFindTcp(root(), v4, 4).ok());
  EXPECT_FALSE(ProcFindTcp(root(), v4, 3).ok());
  // Found on the second line of tcp6, after the four lines of tcp: 4 + 2 = 6. A bound of 5 stops
  // at the heading of tcp6, and the error names that bound.
  const TcpTuple inTcp6{ep("127.0.0.1", 40961), ep("127.0.0.1", 1988)};
  EXPECT_TRUE(ProcFindTcp(root(), inTcp6, 6).ok());
  got = ProcFindTcp(root(), inTcp6, 5);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("more than 5"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace agent::sys
