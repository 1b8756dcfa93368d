// Command texts of processes and the lookup by pattern: the text of each kind of process, the
// patterns over a fixture table, the updater lookup, and the same patterns through "pgrep -f"
// on this host.
#include "sys/command_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "../funcs/fake_root.h"
#include "fake_shell.h"
#include "live_command.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sys/command.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

using funcs::testing::FakeRoot;
using Pids = std::vector<int32_t>;

TEST(CommandText, AsTheProcessListingsShowIt) {
  const auto stat = [](const char* name, char state) {
    PidStat st;
    st.Name = name;
    st.State = state;
    return st;
  };
  const struct {
    std::string cmdline;
    PidStat st;
    std::string want;
  } cases[] = {
      {std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 30), {}, "/usr/sbin/nginx -g daemon off;"},
      {"nginx: master process /usr/sbin/nginx", {}, "nginx: master process /usr/sbin/nginx"},
      {std::string("sh\0-c\0sleep 3\0x\0\0\0", 19), {}, "sh -c sleep 3 x"},  // trailing empties
      {std::string("sh\0\0zz7\0", 8), {}, "sh  zz7"},                        // an empty one inside
      {std::string("a\tb\0c\x7f\0", 7), {}, "a?b c?"},                       // control bytes
      {"zz5\xc3\xa9", {}, "zz5\xc3\xa9"},                                    // UTF-8 as it is
      {"", stat("kthreadd", 'S'), "[kthreadd]"},
      {std::string("\0\0", 2), stat("kworker/0:1-events", 'I'), "[kworker/0:1-events]"},
      {"", stat("sleep", 'Z'), "[sleep] <defunct>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandText(c.cmdline, c.st), c.want) << c.want;
}

// The fixture's process table: an updater, its twin under another directory, kernel threads, a
// zombie, arguments with digits and a tab.
void fillTable(FakeRoot& fs) {
  fs.AddProcess(100, {"/opt/agent-update/bin/agent-update", "-c", "cfg.json"});
  fs.AddProcess(110, {"/usr/sbin/sshd", "-D", "-p", "2222"});
  fs.AddProcess(120, {"python3", "job.py", "--tag", "a\tb"});
  fs.AddProcess(2, {}, 'S', 0, 0, 1, 0, "kthreadd");
  fs.AddProcess(130, {}, 'I', 2, 0, 1, 0, "kworker/0:1-events");
  fs.AddProcess(140, {}, 'Z', 1, 0, 1, 0, "sleep");
}

TEST(PidsMatching, ExtendedPatternsOverTheTable) {
  FakeRoot fs;
  fillTable(fs);
  fs.Write("/proc/150/stat", "");  // a pid whose cmdline is gone: left out
  const ProcReader reader(fs.root());
  const struct {
    const char* pattern;
    Pids want;
  } cases[] = {
      {"agent-update/bin/agent-update", {100}},
      {"^/opt/agent-update/bin/agent-update( |$)", {100}},
      {"^agent-update", {}},
      {"kthreadd", {2}},
      {"^\\[kworker", {130}},
      {"^\\[sleep\\] <defunct>$", {140}},
      {"[[:digit:]]{4}$", {110}},
      {"sshd|python", {110, 120}},
      {"--tag a\\?b", {120}},  // the tab reads as "?"
      {"D.-p", {110}},         // "." matches the blank between arguments
      {"", {2, 100, 110, 120, 130, 140}},
  };
  for (const auto& c : cases) {
    auto re = CompileCommandPattern(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    const auto got = PidsMatching(reader, *re.value());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.want) << c.pattern;
  }
  EXPECT_FALSE(CompileCommandPattern("(unclosed").ok());
  EXPECT_FALSE(CompileCommandPattern("\\d+").ok());  // not an extended regular expression
  auto any = CompileCommandPattern(".");
  EXPECT_FALSE(PidsMatching(ProcReader(base::Root("/nonexistent-root")), *any.value()).ok());
}

TEST(GetPid, NoneOneOrSeveralInTheTable) {
  FakeRoot fs;
  fillTable(fs);
  const ProcReader reader(fs.root());
  EXPECT_EQ(getPid(kUpdaterPattern, reader).value(), "100");
  EXPECT_EQ(getPid("no-such-program", reader).error(), "process not exist");
  fs.AddProcess(160, {"/home/u/agent-update/bin/agent-update"});
  EXPECT_EQ(getPid(kUpdaterPattern, reader).error(), "multiple process");

  base::Result<std::string> bad = std::string();
  const std::string logged = testing::LoggedBy([&] { bad = getPid("(unclosed", reader); });
  EXPECT_EQ(bad.error(), "process not exist");
  EXPECT_NE(logged.find("[sys][getPid] bad pattern (unclosed"), std::string::npos) << logged;
  EXPECT_EQ(getPid(kUpdaterPattern, ProcReader(base::Root("/nonexistent-root"))).error(),
            "process not exist");
}

// A child that exits at once and is not collected until the end of the test: a zombie.
class Zombie {
 public:
  Zombie() : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
  }
  ~Zombie() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::set<int32_t> matching(const re2::RE2& re) {
  auto pids = PidsMatching(ProcReader(), re);
  EXPECT_TRUE(pids.ok()) << pids.error();
  return pids.ok() ? std::set<int32_t>(pids->begin(), pids->end()) : std::set<int32_t>{};
}

TEST(PidsMatching, AgreesWithPgrepOnThisHost) {
  if (!testing::OnPath("pgrep")) GTEST_SKIP() << "pgrep is not installed";
  testsupport::TempDir dir("pgrep_diff");
  const std::string token = "pgdiff_" + std::to_string(::getpid());
  testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(dir.path(), {"/bin/sh", "-c", "sleep 30; :", token, "tab\there"},
                          dir / "out", dir / "err"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testing::SleepStarted(child.pid()); }));
  Zombie zombie;
  ASSERT_GT(zombie.pid(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto st = ProcReader().Stat(zombie.pid());
    return st.ok() && st->State == 'Z';
  }));

  // What pgrep saw must have been seen by the native lookup just before or just after it (or be
  // gone by then), and what both of those saw, pgrep must have seen: processes come and go on a
  // shared host.
  for (const std::string& pattern :
       {token, "^/bin/sh -c sleep [0-9]+; : " + token + " tab.here$", token + " tab\\?here",
        std::string("kthreadd"), std::string("^\\[kworker"), std::string("<defunct>"),
        std::string("sh|sleep"), std::string("[[:digit:]]{3}")}) {
    auto re = CompileCommandPattern(pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    const std::set<int32_t> before = matching(*re.value());
    const testing::CommandRun pgrep = testing::RunCommand({"pgrep", "-f", pattern});
    const std::set<int32_t> after = matching(*re.value());
    std::set<int32_t> listed;
    ForEachLine(pgrep.out, [&](std::string_view line) {
      int64_t pid = 0;
      if (ParseI64(line, pid)) listed.insert(static_cast<int32_t>(pid));
    });
    for (int32_t pid : before) {
      if (after.contains(pid)) {
        EXPECT_TRUE(listed.contains(pid)) << pattern << ": " << pid;
      }
    }
    for (int32_t pid : listed) {
      // A process may match for a moment only and be gone by the second look (a child of
      // another test that became a zombie just as pgrep looked, and was then collected).
      if (before.contains(pid) || after.contains(pid)) continue;
      EXPECT_FALSE(ProcReader().Stat(pid).ok())
          << pattern << ": " << pid << " matched for pgrep alone and still runs";
    }
    if (pattern.starts_with(token) || pattern.starts_with("^/bin/sh")) {
      EXPECT_EQ(listed, std::set<int32_t>{child.pid()}) << pattern;
      EXPECT_EQ(before, listed) << pattern;
    }
    if (pattern == "<defunct>") {
      EXPECT_TRUE(listed.contains(zombie.pid()));
    }
  }
  EXPECT_EQ(getPid(token).value(), std::to_string(child.pid()));
}

}  // namespace
}  // namespace agent::sys
