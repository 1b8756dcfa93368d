// The root's three forms: live paths, a fixture tree, and files held in memory that readers
// open like any file, with everything else falling through to the tree.
#include "base/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace agent::base {
namespace {

// What a reader opening path sees; "<missing>" when it cannot open it.
std::string readPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Root, LiveAndFixturePaths) {
  const Root live;
  EXPECT_EQ(live.Path("/proc/stat"), "/proc/stat");
  EXPECT_EQ(live.Proc("net/dev"), "/proc/net/dev");
  EXPECT_EQ(live.Sys("class/net"), "/sys/class/net");
  EXPECT_EQ(live.Etc("security/limits.conf"), "/etc/security/limits.conf");
  EXPECT_EQ(live.Proc(""), "/proc/");

  const Root fixture("/tmp/fixture//");
  EXPECT_EQ(fixture.base(), "/tmp/fixture");
  EXPECT_EQ(fixture.Proc("stat"), "/tmp/fixture/proc/stat");
  EXPECT_EQ(fixture.Path("/etc/x"), "/tmp/fixture/etc/x");
}

TEST(Root, FilesHeldInMemoryAreReadThroughTheirPaths) {
  MemFiles mem;
  ASSERT_TRUE(mem.Write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n").ok());
  ASSERT_TRUE(mem.Write("/sys/class/net/eth0/speed", "1000\n").ok());
  ASSERT_TRUE(mem.Write("/etc/security/limits.conf", "").ok());
  const Root root("/tmp/fixture", mem);

  EXPECT_EQ(readPath(root.Proc("meminfo")), "MemTotal: 1000 kB\nMemFree: 10 kB\n");
  EXPECT_EQ(readPath(root.Path("/proc/meminfo")), readPath(root.Proc("meminfo")));
  EXPECT_EQ(readPath(root.Sys("class/net/eth0/speed")), "1000\n");
  EXPECT_EQ(readPath(root.Etc("security/limits.conf")), "");
  struct stat st {};
  EXPECT_EQ(::stat(root.Proc("meminfo").c_str(), &st), 0);  // it exists for the readers' checks
  EXPECT_EQ(st.st_size, 33);

  // A shorter or longer content replaces the whole file, each open reading from the start.
  ASSERT_TRUE(mem.Write("/proc/meminfo", "x").ok());
  EXPECT_EQ(readPath(root.Proc("meminfo")), "x");
  ASSERT_TRUE(mem.Write("/proc/meminfo", std::string(100000, 'y')).ok());
  EXPECT_EQ(readPath(root.Proc("meminfo")), std::string(100000, 'y'));

  // What memory does not hold is below the base, directories included; a copy answers the same.
  EXPECT_EQ(root.Proc("stat"), "/tmp/fixture/proc/stat");
  EXPECT_EQ(root.Proc(""), "/tmp/fixture/proc/");
  EXPECT_EQ(root.Sys("class/net/eth0"), "/tmp/fixture/sys/class/net/eth0");
  const Root copy = root;
  EXPECT_EQ(copy.Proc("meminfo"), root.Proc("meminfo"));
  EXPECT_EQ(mem.Find("/proc/stat"), nullptr);
}

}  // namespace
}  // namespace agent::base
