// StartCGroup on version 1 fixture trees: the pause, the priority, the control files, joining
// the groups, and how each failure leaves the agent running with what could be set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/clock.h"
#include "fake_host.h"
#include "support/process_state.h"

namespace agent::cgroup {
namespace {

using testing::capture;
using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::limits;
using ::testing::Not;

// One GiB in kB, the unit of StartCGroup's first argument: 64 of them are 67108864, the figure
// that appears in the log lines.
constexpr uint64_t kGiBkB = 1048576;
const std::string kCpu = "/sys/fs/cgroup/cpu/tolvik3_agent";
const std::string kMem = "/sys/fs/cgroup/memory/tolvik3_agent";

// A version 1 host whose configuration asks for both limits.
void prepare(FakeHost& host, const config::LimitConfig& l) {
  host.write("/proc/self/mounts", testing::kV1Mounts);
  // Fills host.state, which the managers made later by host.manager() share; without it
  // StartCGroup would run on switches that were never set from l.
  host.setSwitches(l);
}

// Returns 0 when the path cannot be examined, so a missing file shows up as a mode mismatch.
mode_t permissions(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StartCGroup, WritesLimitsThenJoinsBothGroups) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  // Left from an earlier run with a longer value: must be replaced, not overwritten in place.
  host.write(kMem + "/memory.limit_in_bytes", "9999999999999999");
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });

  EXPECT_EQ(host.read(kCpu + "/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(host.read(kCpu + "/cpu.cfs_quota_us"), "50000");
  // The leftover value has 16 digits and the new one 9, so writing without truncation would leave
  // 5368709129999999 here.
  EXPECT_EQ(host.read(kMem + "/memory.limit_in_bytes"), "536870912");
  EXPECT_EQ(host.read(kCpu + "/cgroup.procs"), "4242");
  EXPECT_EQ(host.read(kMem + "/cgroup.procs"), "4242");
  // The kernel clears the umask bits from the requested modes. With a umask of 022 the file stays
  // 0644 and the directory becomes 0755, so the expectations are computed from the umask in force.
  const mode_t umask = testsupport::CurrentUmask();
  EXPECT_EQ(permissions(host.path(kCpu + "/cpu.cfs_quota_us")), 0644 & ~umask);
  EXPECT_EQ(permissions(host.path(kCpu)), 0777 & ~umask);

  EXPECT_THAT(host.niceCalls, ElementsAre(std::pair(testing::kPid, -5)));
  EXPECT_THAT(host.clock.sleeps, ElementsAre(std::chrono::seconds(2)));
  EXPECT_THAT(o.out, HasSubstr("add pid 4242\n"));
  EXPECT_THAT(o.log, HasSubstr("[INFO][cgroup][SetPriority] succeed to set nice: -5\n"));
  EXPECT_THAT(o.log, HasSubstr("[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup "
                               "limit memory as 536870912\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));
}

// The boundary is 127 * 1048576 = 133169152 kB, and that exact total still uses the setting. Above
// it the limit is 1 GiB whatever the setting says. A setting of 0 is raised to 1 MiB, 1048576
// bytes. A total of 0 means unknown: the setting applies and no memory line is logged.
TEST(StartCGroup, MemoryLimitAndItsLine) {
  const struct {
    int32_t memoryMiB;
    uint64_t totalKb;
    const char* want;
    const char* line;  // "" for none
  } cases[] = {
      {512, 64 * kGiBkB, "536870912",
       "Memory <= 127GB, 67108864, set cgroup limit memory as 536870912"},
      {512, 256 * kGiBkB, "1073741824",
       "Memory > 127GB, 268435456, set cgroup limit memory as 1GB"},
      {0, 2 * kGiBkB, "1048576", "Memory <= 127GB, 2097152, set cgroup limit memory as 1048576"},
      {512, 133169152, "536870912",
       "Memory <= 127GB, 133169152, set cgroup limit memory as 536870912"},
      {512, 0, "536870912", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memoryMiB) + " MiB on " + std::to_string(c.totalKb) + " kB");
    FakeHost host;
    const auto l = limits(50, c.memoryMiB);
    prepare(host, l);
    const auto o = capture([&] { host.manager().StartCGroup(c.totalKb, l); });
    EXPECT_EQ(host.read(kMem + "/memory.limit_in_bytes"), c.want);
    if (*c.line)
      EXPECT_THAT(o.log, HasSubstr(std::string("[INFO][cgroup][StartCGroup] ") + c.line + "\n"));
    else
      EXPECT_THAT(o.log, Not(HasSubstr("[cgroup][StartCGroup] Memory")));
  }
}

// Uses a simulated clock in place of the instant one, so that the state during the pause can be
// inspected while StartCGroup is blocked on another thread.
TEST(StartCGroup, NothingHappensBeforeThePause) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  base::SimClock sim;
  auto env = host.env();
  env.clock = &sim;
  // Only the clock differs from the usual environment; the priority calls and files still land in
  // host, where the checks look.
  Manager m(host.state, env);
  capture([&] {
    std::jthread start([&] { m.StartCGroup(64 * kGiBkB, l); });
    // Waits until the other thread is really inside its pause. Without this the two checks below
    // could pass merely because the thread had not started yet.
    ASSERT_TRUE(sim.WaitForSleepers(1));
    EXPECT_TRUE(host.niceCalls.empty());
    EXPECT_FALSE(host.exists(kCpu));
    // 1999 ms leaves the sleeper waiting and one more millisecond completes the 2 s, which pins
    // the length of the pause from both sides.
    sim.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(sim.Sleepers(), 1);
    sim.Advance(std::chrono::milliseconds(1));
  });
  // The jthread joined when the lambda ended, so StartCGroup has finished and its results can be
  // read without a race.
  EXPECT_EQ(host.niceCalls.size(), 1u);
  EXPECT_EQ(host.read(kCpu + "/cgroup.procs"), "4242");
}

TEST(StartCGroup, OnlyTheWantedGroupIsCreatedAndJoined) {
  FakeHost host;
  const auto l = limits(50, 512, /*cpuDisable=*/true, /*memoryDisable=*/false);
  prepare(host, l);
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  // Checks the parent directory, not just the group: StartCGroup creates missing parents, so any
  // attempt at the cpu group would have left this behind.
  EXPECT_FALSE(host.exists("/sys/fs/cgroup/cpu"));
  EXPECT_EQ(host.read(kMem + "/memory.limit_in_bytes"), "536870912");
  EXPECT_EQ(host.read(kMem + "/cgroup.procs"), "4242");
  // Joining must also skip the disabled group without complaint, since writing to its absent
  // directory would log an error.
  EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));
}

TEST(StartCGroup, NoGroupsButStillRenicedWhenCGroupsAreOff) {
  const struct {
    const char* name;
    std::string release;
    config::LimitConfig limit;
  } cases[] = {
      {"2.6 kernel", "2.6.32-754.el6.x86_64", limits(50, 512)},
      {"both limits disabled", testing::kRelease, limits(50, 512, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // Set before the switches are worked out, so that both that step and StartCGroup see this
    // release.
    host.release = c.release;
    host.setSwitches(c.limit);
    // No mount table either: it must not even be looked at.
    const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, c.limit); });
    EXPECT_THAT(host.niceCalls, ElementsAre(std::pair(testing::kPid, -5)));
    EXPECT_FALSE(host.exists("/sys"));
    // This is also what shows that the mount table was not opened: reading a missing one logs an
    // [ERROR] line, as MissingMountTableRunsWithoutLimits checks.
    EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));
    EXPECT_EQ(o.out, "");
  }
}

TEST(StartCGroup, UnusableUnifiedHierarchyRunsWithoutLimits) {
  FakeHost host;
  const auto l = limits(50, 512);
  host.write("/proc/self/mounts", testing::kV2Mounts);  // and no /proc/self/cgroup
  host.setSwitches(l);
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  // Two lines are expected in this case. The search for a version 1 mount fails first, then the
  // remembered unified mount is tried and fails because the process's own group cannot be read
  // from /proc/self/cgroup.
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup is not "
                               "mount\n"));
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][StartCGroup] cgroup2 is mounted but not usable, "
                               "open " +
                               host.path("/proc/self/cgroup")));
  EXPECT_FALSE(host.exists("/sys/fs/cgroup/tolvik3_agent"));
  EXPECT_EQ(host.niceCalls.size(), 1u);
  // The "add pid" line goes to standard output when groups are joined, so empty output means that
  // no join was announced.
  EXPECT_EQ(o.out, "");
}

TEST(StartCGroup, MissingMountTableRunsWithoutLimits) {
  FakeHost host;
  const auto l = limits(50, 512);
  host.setSwitches(l);
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  // The same failure is logged twice, once by findCGroupsMountPoint where it happens and once by
  // StartCGroup with the status it got back.
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts"));
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][StartCGroup] start cgroup failed, open "));
  EXPECT_EQ(o.out, "");
}

TEST(StartCGroup, PriorityFailureIsLoggedAndLimitsStillApply) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  // Can be set after prepare because the environment reads niceResult when the priority call is
  // made.
  host.niceResult = base::Status::Error("setpriority: Permission denied");
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][SetPriority] set nice error:setpriority: "
                               "Permission denied\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("succeed to set nice")));
  EXPECT_EQ(host.read(kCpu + "/cgroup.procs"), "4242");
}

// Each row breaks one step by putting a directory where a file belongs (or a file where a
// directory belongs), which fails even for root; the rest of start-up goes on as far as it can.
TEST(StartCGroup, EachFailureIsLoggedAndTheRestGoesOn) {
  const struct {
    const char* name;
    std::string fileAt, dirAt;  // the obstacle
    // '@' stands for the fake root, which differs per host and is not known until the loop creates
    // one.
    std::string wantLog;
    // The rows pin how the steps depend on each other. A failed period write skips the quota, but
    // the group is still joined. A failed quota write leaves the period in place. The cpu group is
    // joined before the memory group, so a failed cpu join leaves the memory group unjoined, while
    // a failed memory join leaves the cpu join standing.
    std::vector<std::pair<std::string, std::string>> want;  // file, content ("<missing>")
  } cases[] = {
      {"cpu hierarchy is not a directory",
       "/sys/fs/cgroup/cpu",
       "",
       "[ERROR][cgroup][LimitCpu] mkdir @" + kCpu +
           " failed,mkdir @/sys/fs/cgroup/cpu: Not a "
           "directory\n",
       // Without the cpu group the memory group is not joined either.
       {{kMem + "/memory.limit_in_bytes", "536870912"}, {kMem + "/cgroup.procs", "<missing>"}}},
      {"period cannot be written",
       "",
       kCpu + "/cpu.cfs_period_us",
       "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open @" + kCpu +
           "/cpu.cfs_period_us: Is a directory\n",
       {{kCpu + "/cpu.cfs_quota_us", "<missing>"},
        {kCpu + "/cgroup.procs", "4242"},
        {kMem + "/cgroup.procs", "4242"}}},
      {"quota cannot be written",
       "",
       kCpu + "/cpu.cfs_quota_us",
       "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us, open @" + kCpu +
           "/cpu.cfs_quota_us: Is a directory\n",
       {{kCpu + "/cpu.cfs_period_us", "100000"}, {kMem + "/cgroup.procs", "4242"}}},
      {"memory hierarchy is not a directory",
       "/sys/fs/cgroup/memory",
       "",
       "[ERROR][cgroup][LimitMem] mkdir @" + kMem +
           " failed,mkdir @/sys/fs/cgroup/memory: Not a "
           "directory\n",
       {{kCpu + "/cpu.cfs_quota_us", "50000"}, {kCpu + "/cgroup.procs", "4242"}}},
      {"memory limit cannot be written",
       "",
       kMem + "/memory.limit_in_bytes",
       "[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open @" + kMem +
           "/memory.limit_in_bytes: Is a directory\n",
       {{kCpu + "/cgroup.procs", "4242"}, {kMem + "/cgroup.procs", "4242"}}},
      {"cpu group cannot be joined",
       "",
       kCpu + "/cgroup.procs",
       "[ERROR][cgroup][AddTask] failed to add cpu tasks, open @" + kCpu +
           "/cgroup.procs: Is a directory\n",
       {{kMem + "/memory.limit_in_bytes", "536870912"}, {kMem + "/cgroup.procs", "<missing>"}}},
      {"memory group cannot be joined",
       "",
       kMem + "/cgroup.procs",
       "[ERROR][cgroup][AddTask] failed to add memory tasks, open @" + kMem +
           "/cgroup.procs: Is a directory\n",
       {{kCpu + "/cgroup.procs", "4242"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    const auto l = limits(50, 512);
    prepare(host, l);
    // The obstacle goes in after prepare and before StartCGroup. An empty file at
    // /sys/fs/cgroup/cpu makes creating the group below it fail with "Not a directory"; a
    // directory at a control file's path makes opening that file for writing fail with "Is a
    // directory".
    if (!c.fileAt.empty()) host.write(c.fileAt, "");
    if (!c.dirAt.empty()) host.mkdir(c.dirAt);
    const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
    std::string wantLog = c.wantLog;
    // Each round replaces one '@' with the fake root, so "mkdir @/sys/fs/cgroup/cpu" ends up
    // naming the real temporary path. The loop ends only if the root's own path contains no '@'.
    for (size_t at; (at = wantLog.find('@')) != std::string::npos;)
      wantLog.replace(at, 1, host.path(""));
    EXPECT_THAT(o.log, HasSubstr(wantLog));
    for (const auto& [file, content] : c.want) EXPECT_EQ(host.read(file), content) << file;
    // Whichever step fails, the priority has been set exactly once.
    EXPECT_EQ(host.niceCalls.size(), 1u);
  }
}

}  // namespace
}  // namespace agent::cgroup
