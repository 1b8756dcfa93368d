// Parsing the kernel's cgroup tables and joining a group's path onto its mount.
#include "cgroup/paths.h"

#include <gtest/gtest.h>

namespace agent::cgroup {
namespace {

// The kernel writes a space, tab or backslash inside a mount point as a backslash and three octal
// digits, so that splitting on spaces stays possible. The parser has to split first and decode
// afterwards: \040 becomes a space, \011 a tab and \134 a backslash.
TEST(ParseMountLine, PointAndTypeFromSingleSpaceFields) {
  const struct {
    const char* line;
    MountLine want;
  } cases[] = {
      {"cgroup /sys/fs/cgroup/systemd cgroup rw,relatime,name=systemd 0 0",
       {"/sys/fs/cgroup/systemd", "cgroup"}},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0", {"/sys/fs/cgroup", "cgroup2"}},
      {"cgroup /mnt/my\\040groups/cpu cgroup rw 0 0", {"/mnt/my groups/cpu", "cgroup"}},
      {"none /a\\134b\\011c tmpfs", {"/a\\b\tc", "tmpfs"}},
  };
  for (const auto& c : cases) {
    auto got = ParseMountLine(c.line);
    ASSERT_TRUE(got.ok()) << c.line;
    EXPECT_EQ(got->point, c.want.point);
    EXPECT_EQ(got->type, c.want.type);
  }
  // Three fields are the minimum: the tmpfs row above passes with exactly three, while a line that
  // ends after the mount point has no type and is refused.
  EXPECT_FALSE(ParseMountLine("").ok());
  EXPECT_FALSE(ParseMountLine("cgroup /sys/fs/cgroup").ok());
}

TEST(ParseUnifiedCGroup, TakesTheZeroLineOnly) {
  // The "10::/wrong" line contains "0::" as well, so the match has to be anchored at the start of
  // the line.
  auto hybrid = ParseUnifiedCGroup(
      "12:memory:/system.slice/agent.service\n10::/wrong\n1:name=systemd:/x\n"
      "0::/system.slice/agent.service\n");
  ASSERT_TRUE(hybrid.ok());
  EXPECT_EQ(*hybrid, "/system.slice/agent.service");

  auto rootGroup = ParseUnifiedCGroup("0::/");
  ASSERT_TRUE(rootGroup.ok());
  EXPECT_EQ(*rootGroup, "/");

  auto v1Only = ParseUnifiedCGroup("4:memory:/a\n1:cpu:/a\n");
  EXPECT_EQ(v1Only.error(), "no 0:: line in /proc/self/cgroup");
}

// A ".." component is refused outright and not resolved, so even "/a/..", which would end at the
// mount itself, fails. Dots within a longer name such as "a..b" are ordinary characters. The path
// must begin with a slash; repeated slashes and "." components are dropped.
TEST(JoinBelow, StaysInsideTheMount) {
  const std::string mount = "/root/sys/fs/cgroup";
  const struct {
    const char* rel;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/system.slice/agent.service", "/root/sys/fs/cgroup/system.slice/agent.service"},
      {"/", "/root/sys/fs/cgroup"},
      {"//a/./b/", "/root/sys/fs/cgroup/a/b"},
      {"/a..b/..c", "/root/sys/fs/cgroup/a..b/..c"},
      {"/..", nullptr},
      {"/a/../../../etc", nullptr},
      {"/a/..", nullptr},
      {"system.slice", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = JoinBelow(mount, c.rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.rel << " gave " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace agent::cgroup
