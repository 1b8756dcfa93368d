// Mount listing: white then black stage, device folding, the read-only flag, and the list
// patterns themselves.
#include "sys/mounts.h"

#include <gtest/gtest.h>

#include "sys/device_usage.h"
#include "sys/regexp_list.h"

namespace agent::sys {
namespace {

// Mount text and filter lists go in, and entries of device, mount point and read-only flag come
// out. The ParseMounts test runs this table through several sets of lists; /dev/sdb1 stands in it
// twice, with different flags, to show the folding. The remaining tests take pattern lists, octal
// escapes and space figures one at a time, with values given in the test, so no real file system
// is queried.
constexpr char kMounts[] =
    "proc /proc proc rw,nosuid 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "tmpfs /run tmpfs rw,nosuid 0 0\n"
    "/dev/sdb1 /mnt/disk1 xfs ro,relatime 0 0\n"
    "/dev/sdb1 /data xfs rw,relatime 0 0\n"
    "/dev/sdc1 /var/lib/docker/overlay ext4 rw 0 0\n"
    "/dev/sdd1 /mnt/with\\040space ext4 ro 0 0\n"
    "short line\n";

// Fills just the three lists that the tests vary; the others keep the defaults of the
// configuration.
config::FileSysConfig lists(std::vector<std::string> whiteDevice,
                            std::vector<std::string> whiteType = {},
                            std::vector<std::string> blackPoint = {}) {
  config::FileSysConfig c;
  c.MountDevice.WhiteList = std::move(whiteDevice);
  c.FileSystem.WhiteList = std::move(whiteType);
  c.MountPoint.BlackList = std::move(blackPoint);
  return c;
}

TEST(ParseMounts, WhiteThenBlackStageAndDeviceFolding) {
  // One non-empty white list is enough to admit a mount: here the device pattern drops proc and
  // tmpfs. The mount point comes back with its \040 still escaped, since decoding is the job of
  // UnescapeMountPoint.
  EXPECT_EQ(ParseMounts(kMounts, lists({"^/dev/"})),
            (std::vector<MountEntry>{{"/dev/sda1", "/", "0"},
                                     {"/dev/sdb1", "/data", "1"},  // shortest point, first flag
                                     {"/dev/sdc1", "/var/lib/docker/overlay", "0"},
                                     {"/dev/sdd1", "/mnt/with\\040space", "0"}}));
  // Now the type list admits the mounts, and the black list then removes /dev/sdc1, whose mount
  // point begins with the barred path.
  EXPECT_EQ(ParseMounts(kMounts, lists({}, {"ext4", "xfs"}, {"^/var/lib/docker"})),
            (std::vector<MountEntry>{{"/dev/sda1", "/", "0"},
                                     {"/dev/sdb1", "/data", "1"},
                                     {"/dev/sdd1", "/mnt/with\\040space", "0"}}));
  // The bind mount folds onto the shorter path whichever line comes first.
  EXPECT_EQ(
      ParseMounts("/dev/sdb1 /data xfs rw 0 0\n/dev/sdb1 /mnt/disk1 xfs rw 0 0\n", lists({"sdb"})),
      (std::vector<MountEntry>{{"/dev/sdb1", "/data", "0"}}));
  // Only other devices get one entry per line.
  EXPECT_EQ(ParseMounts("tmpfs /a tmpfs rw 0 0\ntmpfs /b tmpfs rw 0 0\n", lists({"tmpfs"})).size(),
            2u);
  EXPECT_TRUE(ParseMounts(kMounts, lists({})).empty());  // every white list empty
}

TEST(RegexpList, UnanchoredWhiteAndBlackModesAndPatternsThatDoNotCompile) {
  // The last argument of CheckRegexpList picks the mode: true passes a name that matches some
  // pattern, false passes a name that matches none.
  const RegexpList sd({"^sd"}, "test"), digit({"[0-9]$"}, "test"), none({}, "test");
  EXPECT_TRUE(CheckRegexpList("sda", sd, true));
  EXPECT_TRUE(CheckRegexpList("sda", digit, false));
  // The name ends in a digit, so the black list turns it away.
  EXPECT_FALSE(CheckRegexpList("sda1", digit, false));
  EXPECT_FALSE(CheckRegexpList("vda", sd, true));
  EXPECT_TRUE(CheckRegexpList("xsdax", RegexpList({"sd"}, "test"), true));  // anywhere
  // An empty list passes nothing as a white list and bars nothing as a black list.
  EXPECT_FALSE(CheckRegexpList("sda", none, true));
  EXPECT_TRUE(CheckRegexpList("sda", none, false));
  // A broken pattern never matches; the ones after it still do.
  const RegexpList broken({"(", "^sd"}, "test");
  EXPECT_TRUE(CheckRegexpList("sda", broken, true));
  // A list holding only a broken pattern behaves like an empty one in both modes.
  EXPECT_FALSE(CheckRegexpList("(", RegexpList({"("}, "test"), true));
  EXPECT_TRUE(CheckRegexpList("(", RegexpList({"("}, "test"), false));
}

TEST(UnescapeMountPoint, KernelOctalEscapes) {
  EXPECT_EQ(UnescapeMountPoint("/mnt/with\\040space"), "/mnt/with space");
  // Three octal digits make one byte: 011 is 8 + 1 = 9, a tab, and 134 is 64 + 24 + 4 = 92, a
  // backslash.
  EXPECT_EQ(UnescapeMountPoint("/a\\011b\\134c"), "/a\tb\\c");
  // 9 is not an octal digit and \04 has only two digits, so both stay as written.
  EXPECT_EQ(UnescapeMountPoint("/odd\\9x\\04"), "/odd\\9x\\04");  // not escapes
}

TEST(ComputeDeviceUsage, UsedAgainstUsedPlusAvailableAndEmptyFileSystems) {
  const FsStats st{
      .Blocks = 100, .Bfree = 40, .Bavail = 30, .Files = 10, .Ffree = 4, .Frsize = 4096};
  const DeviceUsage u = ComputeDeviceUsage(st, "/dev/sda1", "/", "1");
  EXPECT_EQ(u.BlocksAll, 409600u);
  // Used is Blocks - Bfree = 60, while free is Bavail = 30. The 10 blocks that are free but not
  // available count in neither figure.
  EXPECT_EQ(u.BlocksUsed, 60u * 4096);
  EXPECT_EQ(u.BlocksFree, 30u * 4096);
  // The base is used plus available, not all blocks: 60 / (60 + 30) = 66.667 %.
  EXPECT_NEAR(u.BlocksUsedPercent, 66.667, 1e-3);
  EXPECT_NEAR(u.BlocksFreePercent, 33.333, 1e-3);
  EXPECT_EQ(u.InodesUsed, 6u);
  // Inodes are measured against their full number: (10 - 4) / 10 = 60 %.
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 60);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 40);
  EXPECT_EQ(u.ReadOnly, 1);

  const DeviceUsage empty = ComputeDeviceUsage({}, "none", "/x", "0");
  EXPECT_EQ(empty.BlocksAll, 0u);
  // A file system without blocks or inodes is reported as full, not as unused.
  EXPECT_EQ(empty.BlocksUsedPercent, 100);
  EXPECT_EQ(empty.InodesUsedPercent, 100);
  // Nothing used and nothing available: no division by zero.
  EXPECT_EQ(ComputeDeviceUsage({.Blocks = 8, .Bfree = 8, .Bavail = 0, .Frsize = 1}, "d", "/", "0")
                .BlocksUsedPercent,
            0);
}

}  // namespace
}  // namespace agent::sys
