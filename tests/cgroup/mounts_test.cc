// findCGroupsMountPoint: the version 1 cgroup root from the mount table, the unified mount
// remembered when there is no version 1 one, and the two read failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"

namespace agent::cgroup {
namespace {

using testing::capture;
using testing::FakeHost;
using ::testing::HasSubstr;

// The expected directory is the parent of the first version 1 mount point: /sys/fs/cgroup/systemd
// gives /sys/fs/cgroup, and /opt/cg/cpu gives /opt/cg although another cgroup line follows it.
TEST(FindCGroupsMountPoint, FirstVersion1Mount) {
  const struct {
    const char* name;
    std::string mounts;
    const char* wantDir;      // nullptr: "cgroup is not mount"
    // Stays "" in the row that has both kinds, even though its cgroup2 line comes first: the
    // unified mount is reported only when no version 1 mount is found.
    const char* wantUnified;  // CGroup2Mount, "" for none
  } cases[] = {
      {"systemd hierarchy first", testing::kV1Mounts, "/sys/fs/cgroup", ""},
      {"cgroup2 line does not count as version 1",
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"
       "cgroup /opt/cg/cpu cgroup rw,cpu 0 0\n"
       "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       "/opt/cg", ""},
      {"type must match exactly", "cgroupfs /a/b cgroupfs rw 0 0\nx /c/d cgroup 0 0", "/c", ""},
      {"unified only", testing::kV2Mounts, nullptr, "/sys/fs/cgroup"},
      {"first unified mount kept",
       "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\ncgroup2 /mnt/other cgroup2 rw 0 0\n", nullptr,
       "/sys/fs/cgroup"},
      {"no cgroups at all", "proc /proc proc rw 0 0\n\nshort line\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, because the manager writes its findings into host.state and an
    // earlier row's paths would otherwise carry over.
    FakeHost host;
    host.write("/proc/self/mounts", c.mounts);
    Manager m = host.manager();
    const base::Status st = m.findCGroupsMountPoint();
    if (c.wantDir != nullptr) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(host.state.CGroupDir, host.path(c.wantDir));
      // Both group paths are built by appending fixed controller names to the root, not taken from
      // the mount lines; the first row's table lists the controller as cpu,cpuacct and the path
      // still goes through cpu.
      EXPECT_EQ(host.state.CGroupDirCpu, host.path(std::string(c.wantDir) + "/cpu/tolvik3_agent"));
      EXPECT_EQ(host.state.CGroupDirMem,
                host.path(std::string(c.wantDir) + "/memory/tolvik3_agent"));
    } else {
      // A unified-only host also ends here: the call fails, yet CGroup2Mount is filled in for the
      // caller to use.
      EXPECT_EQ(st.message(), "cgroup is not mount");
      EXPECT_EQ(host.state.CGroupDir, "");
    }
    // "" is compared directly, since host.path("") would give the fake root instead of an empty
    // string.
    EXPECT_EQ(host.state.CGroup2Mount, *c.wantUnified ? host.path(c.wantUnified) : "");
  }
}

TEST(FindCGroupsMountPoint, ReadFailuresAreLoggedAndReturned) {
  FakeHost missing;
  Manager m1 = missing.manager();
  base::Status st;
  auto o = capture([&] { st = m1.findCGroupsMountPoint(); });
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("No such file or directory"));
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts "
                               "failed: " +
                               st.message()));

  // A directory opens but cannot be read: the failure comes while reading lines.
  FakeHost unreadable;
  unreadable.mkdir("/proc/self/mounts");
  Manager m2 = unreadable.manager();
  o = capture([&] { st = m2.findCGroupsMountPoint(); });
  EXPECT_FALSE(st.ok());
  // The word "readline" instead of "read" tells this stage from a failed open. The output holds
  // just what this second call logged, so the first host's line cannot satisfy the check.
  EXPECT_THAT(o.log, HasSubstr("[ERROR][cgroup][findCGroupsMountPoint] readline /proc/self/mounts "
                               "failed: " +
                               st.message()));
}

}  // namespace
}  // namespace agent::cgroup
