// The selection of the watched names' processes for the CPU refresher: the names over a fixture
// table (command text and user), the refresher with nothing watched and with an unreadable
// /proc, and the same names through "ps aux" on this host.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "../sys/fake_shell.h"
#include "../sys/live_command.h"
#include "fake_root.h"
#include "funcs/process_cpu.h"
#include "stepping_clock.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

using testing::FakeRoot;
using Pids = std::vector<int32_t>;

TEST(SelectProcesses, NamesInTheCommandOrTheUser) {
  FakeRoot fs;
  fs.AddProcess(2, {}, 'S', 0, 0, 1, 0, "kthreadd");
  fs.AddProcess(100, {"/usr/sbin/nginx", "-g", "daemon off;"});
  fs.AddProcess(101, {"nginx: worker process"});
  fs.AddProcess(102, {"/usr/bin/python3", "/srv/nginx-exporter.py"});
  fs.AddProcess(103, {"/usr/lib/postgresql/15/bin/postgres"});
  fs.AddProcess(104, {}, 'Z', 1, 0, 1, 0, "worker");
  fs.Write("/proc/103/status", "Uid:\t0\t0\t0\t0\n");  // root, from the user database
  fs.Write("/proc/105/stat", "");                      // ended: no cmdline any more
  const std::vector<std::string> names = {"nginx",      "root", "[kthr", "defunct",
                                          "daemon off", "",     "absent"};
  const auto got = SelectProcesses(sys::ProcReader(fs.root()), names);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(),
            (std::vector<Pids>{
                {100, 101, 102}, {103}, {2}, {104}, {100}, {2, 100, 101, 102, 103, 104}, {}}));
}

TEST(UpdateCommonProcessStat, NothingWatchedReadsNothingAndAnUnreadableTableIsLogged) {
  testing::SteppingClock clock([] {});
  ProcessCpuTable table;
  const sys::ProcReader missing(base::Root("/nonexistent-root"));
  std::string logged =
      agent::testing::LoggedBy([&] { UpdateCommonProcessStat(table, missing, clock, {}); });
  EXPECT_EQ(logged.find("UpdateCommonProcessStat"), std::string::npos) << logged;
  logged = agent::testing::LoggedBy([&] {
    UpdateCommonProcessStat(table, missing, clock, {{"nginx", 1}});
  });
  EXPECT_NE(logged.find("[funcs][UpdateCommonProcessStat] list processes failed, error:open "),
            std::string::npos)
      << logged;
  EXPECT_EQ(clock.sleeps, 0);
}

// The pids of the "ps aux" lines that hold name, its own line left out.
std::set<int32_t> psSelection(const agent::testing::CommandRun& ps, const std::string& name) {
  std::set<int32_t> out;
  sys::ForEachLine(ps.out, [&](std::string_view line) {
    const auto f = sys::Fields(line);
    int64_t pid = 0;
    if (line.find(name) != std::string_view::npos && f.size() >= 4 && sys::ParseI64(f[1], pid) &&
        pid != ps.pid) {
      out.insert(static_cast<int32_t>(pid));
    }
  });
  return out;
}

TEST(SelectProcesses, AgreesWithPsAuxOnThisHost) {
  if (!agent::testing::OnPath("ps")) GTEST_SKIP() << "ps is not installed";
  testsupport::TempDir dir("ps_diff");
  const std::string token = "psdiff_" + std::to_string(::getpid());
  testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(dir.path(), {"/bin/sh", "-c", "sleep 30; :", token, "tab\there"},
                          dir / "out", dir / "err"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return agent::testing::SleepStarted(child.pid()); }));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto st = sys::ProcReader().Stat(zombie);
    return st.ok() && st->State == 'Z';
  }));

  const std::vector<std::string> names = {token,       token + " tab?here", "root", "[kworker",
                                          "<defunct>", "sleep 30",          "sh -c"};
  const auto before = SelectProcesses(sys::ProcReader(), names);
  const agent::testing::CommandRun ps = agent::testing::RunCommand({"ps", "aux"});
  const auto after = SelectProcesses(sys::ProcReader(), names);
  ::waitpid(zombie, nullptr, 0);
  ASSERT_EQ(ps.error, "");
  ASSERT_TRUE(before.ok() && after.ok());
  // Processes come and go on a shared host: what ps listed was seen just before or just after
  // it (unless it is gone already), and what was seen both times ps listed.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::set<int32_t> a(before.value()[i].begin(), before.value()[i].end());
    const std::set<int32_t> b(after.value()[i].begin(), after.value()[i].end());
    const std::set<int32_t> listed = psSelection(ps, names[i]);
    for (int32_t pid : a) {
      if (b.contains(pid)) {
        EXPECT_TRUE(listed.contains(pid)) << names[i] << ": " << pid;
      }
    }
    for (int32_t pid : listed) {
      // A process that began and ended while ps ran (another test's child) is in neither.
      const bool lived = std::filesystem::exists("/proc/" + std::to_string(pid));
      EXPECT_TRUE(a.contains(pid) || b.contains(pid) || !lived) << names[i] << ": " << pid;
    }
  }
  EXPECT_EQ(psSelection(ps, token), std::set<int32_t>{child.pid()});
  EXPECT_EQ(before.value()[1], Pids{child.pid()});
  EXPECT_TRUE(psSelection(ps, "<defunct>").contains(zombie));
  EXPECT_FALSE(psSelection(ps, "root").empty());
}

}  // namespace
}  // namespace agent::funcs
