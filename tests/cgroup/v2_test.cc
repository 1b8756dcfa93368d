// The unified (version 2) hierarchy on fixture trees: where the agent's child group goes, the
// order of joining it and enabling controllers, the limits, and the clean-up on the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/errno_text.h"
#include "cgroup/fs.h"
#include "fake_host.h"

namespace agent::cgroup {
namespace {

using testing::capture;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::limits;
using ::testing::Not;

// StartCGroup takes the host's memory in kB, and this is the kB in one GiB. 64 * 1048576 gives the
// 67108864 seen in the log line.
constexpr uint64_t kGiBkB = 1048576;
const std::string kService = "/sys/fs/cgroup/system.slice/agent.service";
// These paths are written as the host would see them. Expectations on state and log text go
// through host.path(), which gives the place in the fixture tree.
const std::string kChild = kService + "/tolvik3_agent";

// A unified-only host where the agent runs in its service's group.
void prepare(FakeHost& host, const config::LimitConfig& l, const std::string& self = "") {
  host.write("/proc/self/mounts", testing::kV2Mounts);
  // The path after "0::" is relative to the mount, so under /sys/fs/cgroup the default line leads
  // to kService.
  host.write("/proc/self/cgroup", self.empty() ? "0::/system.slice/agent.service\n" : self);
  host.write(kService + "/cgroup.subtree_control", "");
  // In the fixture this is a plain file: a join written to the child's cgroup.procs does not take
  // the pid out of here as the kernel would.
  host.write(kService + "/cgroup.procs", "4242\n");
  // The switches come from the same limits that are later passed to StartCGroup, because these
  // tests do not call SetCGroupSwitch first.
  host.setSwitches(l);
}

// A 50 percent CPU limit becomes a quota of 50000 in a period of 100000, and 512 MiB becomes 512 *
// 1048576 = 536870912 bytes. The files left at the end cannot show the order of the steps. That
// order is held by the tests below, where the join fails or the old group stays busy.
TEST(CGroup2, JoinsChildThenEnablesControllersThenLimits) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  EXPECT_EQ(host.state.CGroupDirV2, host.path(kChild));
  EXPECT_EQ(host.read(kChild + "/cgroup.procs"), "4242");
  // Each controller is enabled by a write of its own, and the fixture file collects them, so the
  // text also shows that cpu comes before memory.
  EXPECT_EQ(host.read(kService + "/cgroup.subtree_control"), "+cpu\n+memory\n");
  EXPECT_EQ(host.read(kChild + "/cpu.max"), "50000 100000");
  EXPECT_EQ(host.read(kChild + "/memory.max"), "536870912");
  // The version 1 directories must not appear when the unified hierarchy is in use.
  EXPECT_FALSE(host.exists("/sys/fs/cgroup/cpu"));
  EXPECT_FALSE(host.exists("/sys/fs/cgroup/memory"));
  EXPECT_EQ(host.niceCalls.size(), 1u);
  EXPECT_THAT(o.out, HasSubstr("add pid 4242\n"));
  EXPECT_THAT(
      o.log,
      HasSubstr("[INFO][cgroup][StartCGroup] use cgroup2, dir: " + host.path(kChild) + "\n"));
  EXPECT_THAT(o.log, HasSubstr("[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup "
                               "limit memory as 536870912\n"));
  EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));
}

// 256 GiB is above the 127GB step, and the same setting of 512 then gives 1073741824 bytes, twice
// the 536870912 of the 64 GiB host. With the CPU switch off, its controller is neither enabled nor
// given a limit file.
TEST(CGroup2, BigHostAndDisabledCpu) {
  FakeHost host;
  const auto l = limits(50, 512, /*cpuDisable=*/true, /*memoryDisable=*/false);
  prepare(host, l);
  capture([&] { host.manager().StartCGroup(256 * kGiBkB, l); });
  EXPECT_EQ(host.read(kService + "/cgroup.subtree_control"), "+memory\n");
  EXPECT_FALSE(host.exists(kChild + "/cpu.max"));
  EXPECT_EQ(host.read(kChild + "/memory.max"), "1073741824");
  EXPECT_EQ(host.read(kChild + "/cgroup.procs"), "4242");
}

// The agent may not be left in a group whose controllers are enabled for children: when it
// cannot join the child, the controllers stay as they were and no limit is written.
TEST(CGroup2, NoControllersEnabledWhenTheAgentCannotLeave) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  // A directory in the place of cgroup.procs makes the open fail with "Is a directory". Unlike a
  // permission bit, this also works when the tests run as root.
  host.mkdir(kChild + "/cgroup.procs");
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][startCGroup2] failed to add task, open " +
                               host.path(kChild) + "/cgroup.procs: Is a directory\n"));
  EXPECT_EQ(host.read(kService + "/cgroup.subtree_control"), "");
  EXPECT_FALSE(host.exists(kChild + "/cpu.max"));
  EXPECT_FALSE(host.exists(kChild + "/memory.max"));
}

// Commands the agent started before it moved (ss, top) stay in the group it left until they
// end, and until then the kernel refuses to enable controllers there. The agent waits for them
// through its clock, a bounded number of pauses shared by both controllers, rather than run
// without limits.
TEST(CGroup2, ControllersWaitForChildrenLeftInTheOldGroup) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    int childEndsAfter;  // pauses; 0: never
    bool limited;
    size_t pauses;
  } cases[] = {
      {"the child ends after three pauses", 3, true, 3},
      {"the child ends in the last pause", Manager::kBusyPauses, true, Manager::kBusyPauses},
      {"the child outlives every pause", 0, false, Manager::kBusyPauses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    const auto l = limits(50, 512);
    prepare(host, l);
    // Replaces the 4242 that prepare wrote. The file stays non-empty until the clock hook below
    // clears it, whatever the agent writes to the child group.
    host.write(kService + "/cgroup.procs", "5555\n");  // the agent has moved, its ss has not
    CGroupEnv env = host.env();
    // Like the kernel: no controller for children while the group itself holds a process.
    env.appendControl = [&](const std::string& path, const std::string& text) {
      // The error has to carry EBUSY's text: it is the one failure that is waited for, and the log
      // lines checked below end with it.
      if (host.read(kService + "/cgroup.procs") != "")
        return base::Status::Error("write " + path + ": " + base::ErrnoText(EBUSY));
      // Once the group is empty the normal append runs, so a late success leaves the same file
      // contents as an immediate one.
      return appendFile(path, text);
    };
    int pauses = 0;
    host.clock.onSleep = [&](base::Clock::Duration d) {
      // Testing the duration first keeps the settling pause out of the count. The counter is
      // raised before it is compared, so it is at least 1 and a childEndsAfter of 0 never matches.
      // With 3, the third pause empties the group and the attempt after it succeeds.
      if (d == Manager::kBusyPause && ++pauses == c.childEndsAfter)
        host.write(kService + "/cgroup.procs", "");
    };
    const auto o = capture([&] { Manager(host.state, env).StartCGroup(64 * kGiBkB, l); });
    // This shows that the budget is shared. Had each controller its own, the child that outlives
    // the wait would cost twice kBusyPauses.
    EXPECT_EQ(static_cast<size_t>(pauses), c.pauses);
    EXPECT_EQ(host.clock.sleeps.size(), 1 + c.pauses);  // the start's settling pause and these
    // The join holds in each case, also when the controllers stay off: the agent is not moved
    // back.
    EXPECT_EQ(host.read(kChild + "/cgroup.procs"), "4242");
    if (c.limited) {
      EXPECT_EQ(host.read(kService + "/cgroup.subtree_control"), "+cpu\n+memory\n");
      EXPECT_EQ(host.read(kChild + "/cpu.max"), "50000 100000");
      EXPECT_EQ(host.read(kChild + "/memory.max"), "536870912");
      EXPECT_THAT(o.log, Not(HasSubstr("[ERROR]")));
    } else {
      EXPECT_EQ(host.read(kService + "/cgroup.subtree_control"), "");
      // No limit is written for a controller that could not be enabled.
      EXPECT_FALSE(host.exists(kChild + "/cpu.max"));
      EXPECT_FALSE(host.exists(kChild + "/memory.max"));
      for (const char* controller : {"cpu", "memory"}) {
        EXPECT_THAT(o.log, HasSubstr(std::string("[ERROR][cgroup][enableController] failed to "
                                                 "enable ") +
                                     controller + ", write " + host.path(kService) +
                                     "/cgroup.subtree_control: Device or resource busy\n"));
      }
    }
  }
}

TEST(CGroup2, ControllerThatCannotBeEnabledGetsNoLimit) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  // prepare made this a regular file, and it must go before a directory can take its name.
  std::filesystem::remove(host.path(kService + "/cgroup.subtree_control"));
  host.mkdir(kService + "/cgroup.subtree_control");
  const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
  const std::string why =
      " open " + host.path(kService) + "/cgroup.subtree_control: Is a directory\n";
  // Both errors are expected, so a failure for cpu does not keep memory from being tried.
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][enableController] failed to enable cpu," + why));
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][enableController] failed to enable memory," + why));
  EXPECT_EQ(host.clock.sleeps.size(), 1u);  // only a busy group is waited for
  EXPECT_EQ(host.read(kChild + "/cgroup.procs"), "4242");
  EXPECT_FALSE(host.exists(kChild + "/cpu.max"));
  EXPECT_FALSE(host.exists(kChild + "/memory.max"));
}

// The child's place is the mount point plus the path on the "0::" line. An empty wantLog means
// that the log is not checked.
TEST(CGroup2, WhereTheChildGoes) {
  const struct {
    const char* name;
    std::string mounts, self;
    const char* wantChild;  // nullptr: version 2 not used
    const char* wantLog;
  } cases[] = {
      {"root group", testing::kV2Mounts, "0::/\n", "/sys/fs/cgroup/tolvik3_agent", ""},
      {"already in its own group after replacing itself", testing::kV2Mounts,
       "0::/system.slice/agent.service/tolvik3_agent\n",
       "/sys/fs/cgroup/system.slice/"
       "agent.service/tolvik3_agent",
       ""},
      {"path leaving the mount", testing::kV2Mounts, "0::/../../etc\n", nullptr,
       "cgroup2 is mounted but not usable, cgroup path leaves its mount: /../../etc\n"},
      {"no unified line", testing::kV2Mounts, "4:memory:/x\n", nullptr,
       "cgroup2 is mounted but not usable, no 0:: line in /proc/self/cgroup\n"},
      {"version 1 wins on a hybrid host",
       std::string(testing::kV1Mounts) + "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
       "0::/system.slice/agent.service\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    const auto l = limits(50, 512);
    prepare(host, l, c.self);
    // Overwrites the mounts that prepare wrote, which matters for the hybrid case. Its file lists
    // version 1 and unified mounts together.
    host.write("/proc/self/mounts", c.mounts);
    const auto o = capture([&] { host.manager().StartCGroup(64 * kGiBkB, l); });
    if (c.wantChild != nullptr) {
      EXPECT_EQ(host.state.CGroupDirV2, host.path(c.wantChild));
      EXPECT_EQ(host.read(std::string(c.wantChild) + "/cgroup.procs"), "4242");
      // An agent that already runs in its own group joins that group again. Without this, each
      // time it replaced itself the groups would nest one level deeper.
      EXPECT_FALSE(host.exists(std::string(c.wantChild) + "/tolvik3_agent"));
    } else {
      // An empty CGroupDirV2 marks that version 2 is not in use.
      EXPECT_EQ(host.state.CGroupDirV2, "");
      EXPECT_FALSE(host.exists(kChild));
    }
    if (*c.wantLog) {
      EXPECT_THAT(o.log, HasSubstr(std::string("[ERROR][cgroup][StartCGroup] ") + c.wantLog));
      // With no version 1 mounts to fall back on, an unusable unified hierarchy ends the start
      // with this line too.
      EXPECT_THAT(o.log, HasSubstr("start cgroup failed, cgroup is not mount\n"));
    }
    EXPECT_FALSE(host.exists("/etc/tolvik3_agent"));
    EXPECT_FALSE(host.exists("/tolvik3_agent"));
  }
}

// The kernel lets a group's directory be removed while its control files are still listed, as long
// as it has no processes or child groups. An ordinary directory must be empty, so the test deletes
// the files itself before the clean-up runs.
TEST(CGroup2, NextStartRemovesTheEmptyChildOnly) {
  FakeHost host;
  const auto l = limits(50, 512);
  prepare(host, l);
  capture([&] { host.manager().StartCGroup(0, l); });
  for (const auto& e : std::filesystem::directory_iterator(host.path(kChild)))
    std::filesystem::remove(e.path());  // what the kernel shows once the old agent is gone

  // A new process starts with blank state, so the clean-up has to find the child from the mounts
  // and /proc/self/cgroup and cannot rely on a CGroupDirV2 kept from the earlier start.
  CGroupState fresh;
  const auto o = capture([&] { Manager(fresh, host.env()).DeleteCGroupsMountPoint(); });
  EXPECT_FALSE(host.exists(kChild));
  EXPECT_TRUE(host.exists(kService));
  EXPECT_THAT(o.err, HasSubstr("[cgroup][removeFile] remove file: " + host.path(kChild) + "\n"));

  // A child still holding a process stays.
  host.write(kChild + "/cgroup.procs", "777");
  const auto busy = capture([&] { Manager(fresh, host.env()).DeleteCGroupsMountPoint(); });
  // The removal must not be recursive: the directory and the file in it are left alone and the
  // failure is logged.
  EXPECT_EQ(host.read(kChild + "/cgroup.procs"), "777");
  EXPECT_THAT(busy.log, HasSubstr("[cgroup][removeFile]  remove file err: remove " +
                                  host.path(kChild) + ": Directory not empty"));
}

// "/.." would climb above the mount, so no child path can be formed. The clean-up logs the reason
// and then the general failure, and removes nothing of the service's group.
TEST(CGroup2, CleanUpWithUnusableUnifiedHierarchyIsLogged) {
  FakeHost host;
  prepare(host, limits(50, 512), "0::/..\n");
  const auto o = capture([&] { host.manager().DeleteCGroupsMountPoint(); });
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] cgroup2 is mounted but "
                               "not usable, cgroup path leaves its mount: /..\n"));
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, "
                               "cgroup is not mount\n"));
  EXPECT_TRUE(host.exists(kService));
}

}  // namespace
}  // namespace agent::cgroup
