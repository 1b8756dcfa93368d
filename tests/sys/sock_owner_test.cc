// The owner lookup's fallback to /proc/net/tcp, and whether this process holds a socket, over
// fixture trees.
#include "sys/sock_owner.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

TEST(FindTcpSocket, ReadsTheTablesWhenNetlinkFindsNothing) {
  if (std::endian::native == std::endian::big) GTEST_SKIP() << "a little-endian host's table";
  // 127.0.0.1:1 to 127.0.0.1:2 cannot be a live connection (port 1 is never an ephemeral
  // port), so netlink finds nothing and only the fixture table knows it.
  const std::array<uint8_t, 4> lo = {127, 0, 0, 1};
  const TcpTuple t{{config::V4Addr(lo), 1}, {config::V4Addr(lo), 2}};
  testsupport::TempDir dir("agent_sock_owner_test");
  const base::Root root(dir.path().string());
  std::string netlinkError = "stale";
  auto none = FindTcpSocket(root, t, &netlinkError);  // no tables: netlink's answer stands
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(netlinkError, "");

  fs::create_directories(dir / "proc/net");
  std::ofstream(dir / "proc/net/tcp") << "  sl  local_address rem_address   st\n"
                                         "   0: 0100007F:0001 0100007F:0002 01 00000000:00000000 "
                                         "00:00000000 00000000 1000 0 4242\n";
  auto found = FindTcpSocket(root, t);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->uid, 1000u);
  EXPECT_EQ((*found)->inode, 4242u);
}

TEST(HoldsSocket, MatchesTheWholeSocketLinkWithinTheBound) {
  testsupport::TempDir dir("agent_sock_owner_test");
  const fs::path fds = dir / "proc/self/fd";
  fs::create_directories(fds);
  fs::create_symlink("/dev/null", fds / "0");
  fs::create_symlink("pipe:[77]", fds / "1");
  fs::create_symlink("socket:[1234]", fds / "3");
  fs::create_symlink("socket:[99]", fds / "4");
  const base::Root root(dir.path().string());
  struct Case {
    uint64_t inode;
    bool held;
  } cases[] = {{1234, true}, {99, true}, {123, false}, {12345, false}, {77, false}, {0, false}};
  for (const auto& c : cases) {
    auto got = HoldsSocket(root, c.inode);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.held) << c.inode;
  }
  // Four links: a bound of four reads them all, three cannot tell.
  EXPECT_TRUE(HoldsSocket(root, 5, 4).ok());
  auto cut = HoldsSocket(root, 5, 3);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("more than 3 descriptors"), std::string::npos) << cut.error();
  EXPECT_FALSE(HoldsSocket(base::Root((dir / "absent").string()), 1234).ok());
}

}  // namespace
}  // namespace agent::sys
