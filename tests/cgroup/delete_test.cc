// DeleteCGroupsMountPoint and removeFile on version 1 fixture trees. On cgroupfs an empty
// group's control files vanish with rmdir; in a fixture they are plain files, so a test that
// means "left behind, now empty" empties the directory itself first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_host.h"

namespace agent::cgroup {
namespace {

using testing::capture;
using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::limits;
using ::testing::Not;

const std::string kCpu = "/sys/fs/cgroup/cpu/tolvik3_agent";
const std::string kMem = "/sys/fs/cgroup/memory/tolvik3_agent";

// What the kernel leaves of a group once its last process is gone: an empty directory.
void emptyGroup(const FakeHost& host, const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(host.path(dir)))
    std::filesystem::remove(e.path());
}

TEST(DeleteCGroupsMountPoint, EarlierRunsGroupsAreRemovedAndCreatedAfresh) {
  FakeHost host;
  const auto l = limits(50, 512);
  host.write("/proc/self/mounts", testing::kV1Mounts);
  host.setSwitches(l);
  capture([&] { host.manager().StartCGroup(0, l); });
  ASSERT_EQ(host.read(kCpu + "/cgroup.procs"), "4242");
  emptyGroup(host, kCpu);
  emptyGroup(host, kMem);
  host.clock.sleeps.clear();

  // The next start: the switches do not matter to the clean-up.
  CGroupState fresh;
  Manager next(fresh, host.env());
  const auto o = capture([&] { next.DeleteCGroupsMountPoint(); });
  EXPECT_FALSE(host.exists(kCpu));
  EXPECT_FALSE(host.exists(kMem));
  EXPECT_TRUE(host.exists("/sys/fs/cgroup/cpu"));  // only the agent's own group goes
  EXPECT_THAT(host.clock.sleeps, ElementsAre(std::chrono::seconds(2)));
  EXPECT_THAT(o.err, HasSubstr("[cgroup][removeFile] remove file: " + host.path(kCpu) + "\n"));
  EXPECT_THAT(o.err, HasSubstr("[cgroup][removeFile] remove file: " + host.path(kMem) + "\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));

  fresh = CGroupState{};
  capture([&] {
    Manager(fresh, host.env()).SetCGroupSwitch(l);
    Manager(fresh, host.env()).StartCGroup(0, l);
  });
  EXPECT_EQ(host.read(kCpu + "/cpu.cfs_quota_us"), "50000");
  EXPECT_EQ(host.read(kMem + "/cgroup.procs"), "4242");
}

TEST(DeleteCGroupsMountPoint, GroupStillInUseStaysAndIsReported) {
  FakeHost host;
  host.write("/proc/self/mounts", testing::kV1Mounts);
  host.write(kCpu + "/cgroup.procs", "777");  // a process is still in it
  host.mkdir(kMem);
  const auto o = capture([&] { host.manager().DeleteCGroupsMountPoint(); });
  EXPECT_EQ(host.read(kCpu + "/cgroup.procs"), "777");
  EXPECT_FALSE(host.exists(kMem));
  const std::string err = "remove " + host.path(kCpu) + ": Directory not empty";
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][removeFile]  remove file err: " + err + "\n"));
  EXPECT_THAT(o.out, HasSubstr("[cgroup] remove file err: " + err + "\n"));
  EXPECT_THAT(o.err, HasSubstr("[cgroup][removeFile] remove file: " + host.path(kMem) + "\n"));
}

TEST(DeleteCGroupsMountPoint, NothingToRemoveIsQuiet) {
  FakeHost host;
  host.write("/proc/self/mounts", testing::kV1Mounts);
  const auto o = capture([&] { host.manager().DeleteCGroupsMountPoint(); });
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(DeleteCGroupsMountPoint, LinkIsNotFollowedOutOfTheTree) {
  FakeHost host;
  host.write("/proc/self/mounts", testing::kV1Mounts);
  host.mkdir("/elsewhere/empty");
  host.mkdir("/sys/fs/cgroup/cpu");
  std::filesystem::create_directory_symlink(host.path("/elsewhere/empty"), host.path(kCpu));
  const auto o = capture([&] { host.manager().DeleteCGroupsMountPoint(); });
  EXPECT_TRUE(host.exists(kCpu));
  EXPECT_TRUE(host.exists("/elsewhere/empty"));
  EXPECT_THAT(o.log, HasSubstr("[cgroup][removeFile]  remove file err: remove " + host.path(kCpu) +
                               ": Not a directory"));
}

TEST(DeleteCGroupsMountPoint, MissingMountTableIsLogged) {
  FakeHost host;
  const auto o = capture([&] { host.manager().DeleteCGroupsMountPoint(); });
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, "
                               "open " +
                               host.path("/proc/self/mounts")));
}

}  // namespace
}  // namespace agent::cgroup
