// Whether this process holds a socket, over fixture descriptor directories.
#include "sys/sock_owner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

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
