// SetCGroupSwitch: the switches from the limit settings and the kernel release, and the release
// kept for later readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "cgroup/cgroup.h"
#include "config/config.h"
#include "fake_host.h"

namespace agent::cgroup {
namespace {

using testing::capture;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::limits;
using ::testing::Not;

// Each case gets its own FakeHost, whose release field is what uname reports. A disable flag turns
// off just its own switch, while a 2.6 kernel turns both off although the settings want them. With
// one switch still on, the line says "cgroup is on".
TEST(SetCGroupSwitch, SettingsAndRelease) {
  const struct {
    const char* name;
    bool cpuDisable, memoryDisable;
    // A std::string, because one case has a NUL inside. "5.4.0\0junk" needs its explicit length of
    // 10 (5 + 1 + 4), as building it from a plain literal would stop at the NUL and test nothing.
    std::string release;
    bool wantCpu, wantMem;
    std::string wantRelease;
    const char* wantLine;
  } cases[] = {
      {"both wanted", false, false, "3.10.0-1160.el7.x86_64", true, true, "3.10.0-1160.el7.x86_64",
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 3.10.0-1160.el7.x86_64"},
      {"2.6 turns both off", false, false, "2.6.32-754.el6.x86_64", false, false,
       "2.6.32-754.el6.x86_64",
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64"},
      {"cpu disabled", true, false, "5.14.0-362.el9.x86_64", false, true, "5.14.0-362.el9.x86_64",
       "cgroup is on, release version: 5.14.0-362.el9.x86_64"},
      {"memory disabled", false, true, "4.18.0", true, false, "4.18.0",
       "cgroup is on, release version: 4.18.0"},
      {"release cut at its first NUL", false, false, std::string("5.4.0\0junk", 10), true, true,
       "5.4.0", "cgroup is on, release version: 5.4.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.release = c.release;
    const auto o = capture(
        [&] { host.manager().SetCGroupSwitch(limits(50, 512, c.cpuDisable, c.memoryDisable)); });
    EXPECT_EQ(host.state.CGroupCpuSwitch, c.wantCpu);
    EXPECT_EQ(host.state.CGroupMemSwitch, c.wantMem);
    EXPECT_EQ(host.state.ReleaseVersion, c.wantRelease);
    // A substring match. The NUL case ends its text with "\n", which proves that nothing of "junk"
    // follows 5.4.0.
    EXPECT_THAT(o.err, HasSubstr(c.wantLine));
    EXPECT_EQ(o.log, "");
  }
}

TEST(SetCGroupSwitch, UnameFailureKeepsSettingsAndLeavesReleaseEmpty) {
  FakeHost host;
  auto env = host.env();
  // The Manager must be built from this altered env for the failing uname to be the one it calls.
  env.uname = [] { return base::Result<std::string>::Error("uname: Bad address"); };
  Manager m(host.state, env);
  const auto o = capture([&] { m.SetCGroupSwitch(limits(50, 512, true, false)); });
  // With no release to judge by, the settings alone decide: CPU is disabled and memory is not.
  EXPECT_FALSE(host.state.CGroupCpuSwitch);
  EXPECT_TRUE(host.state.CGroupMemSwitch);
  EXPECT_EQ(host.state.ReleaseVersion, "");
  EXPECT_THAT(
      o.log,
      HasSubstr("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: uname: Bad address"));
  EXPECT_THAT(o.err, Not(HasSubstr("cgroup is")));
}

// The process-wide entry point reads the published configuration and the running kernel; it
// touches nothing but uname.
TEST(ProcessWide, SetCGroupSwitchRecordsTheRunningRelease) {
  config::Update([](config::GlobalConfig& g) {
    g.Limit.CpuDisable = true;
    g.Limit.MemoryDisable = false;
  });
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  capture([] { SetCGroupSwitch(); });
  EXPECT_EQ(ReleaseVersion(), u.release);
  EXPECT_FALSE(ProcessState().CGroupCpuSwitch);
  // The expected value is worked out from the running kernel, since the test may run on any
  // release. The CPU switch needs no such care, as the setting already turns it off.
  EXPECT_EQ(ProcessState().CGroupMemSwitch, !ReleaseVersion().starts_with("2.6"));
}

}  // namespace
}  // namespace agent::cgroup
