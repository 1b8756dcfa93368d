// Top processes: the rows picked from captured listings, the per-process commands with their
// failures, name completion and pids that are refused before any shell sees them.
#include "sys/top.h"

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "support/log_capture.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;

constexpr char kHead[] =
    "top - 14:04:17 up  2:28,  0 user,  load average: 0.02, 0.75, 1.13\n"
    "Tasks:  78 total,   2 running,  76 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 20.0 us, 60.0 sy,  0.0 ni,  0.0 id, 20.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "MiB Mem :  24105.1 total,  23737.9 free,    369.1 used,    264.5 buff/cache\n"
    "MiB Swap:      0.0 total,      0.0 free,      0.0 used.  23735.9 avail Mem\n"
    "\n"
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

// Six rows after top's own: only the first five of them are tried.
const std::string kListing =
    std::string(kHead) +
    "   4873 root      20   0   76704  27064  16292 R  93.8   0.1   0:01.16 top\n"
    "4194000 www       20   0  812340  91232   8120 S  12.5   3.2  10:00.00 containerd-shim+\n"
    "      1 root      10 -10   58940  13008   8884 S   2.0   0.1   0:34.93 process_a+\n"
    "    700 mysql     20   0 1812340 391232   8120 S   1.0  20.5 100:00.00 mysqld\n"
    "    812 root      20   0       0      0      0 I   0.5   0.0   0:00.10 kworker/u+\n"
    "    900 root      20   0   10000   2000   1000 S   n/a   0.0   0:00.01 broken\n"
    "    901 root      20   0   10000   2000   1000 S   0.0   0.0   0:00.01 sshd\n";

TEST(ParseTopRows, RowsTriedAfterTheHeading) {
  const TopRow nginx{"10", "www", "1.5", "2.5", "nginx"};
  const std::string row10 = "10 www 20 0 1 1 1 S 1.5 2.5 0:01.00 nginx\n";
  const struct Case {
    const char* name;
    std::string text;
    std::vector<TopRow> want;
  } cases[] = {
      {"no heading, no rows", row10, {}},
      {"summary lines before the heading are never rows",
       "%Cpu(s): 20.0 us, 60.0 sy,  0.0 ni,  0.0 id, 20.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
       "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n" +
           row10,
       {nginx}},
      {"short rows and top itself are not tried",
       "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
       "11 root 20 0 1 1 1 R 90 0.1 0:01.00 top\n"
       "12 root 20 0 1 1\n"
       "\n" +
           row10 + "13 root 20 0 1 1 1 S 0 0 0:00.00 top-like\n",
       {nginx, {"13", "root", "0", "0", "top-like"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTopRows(c.text), c.want) << c.name;

  const std::vector<TopRow> five = ParseTopRows(kListing);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.front(), (TopRow{"4194000", "www", "12.5", "3.2", "containerd-shim+"}));
  EXPECT_EQ(five.back().Command, "broken");
}

TEST(Top, FiveTriesWithDroppedRowsAndCompletedNames) {
  testing::FakeShell shell;
  shell.Ok(kTopCmd, kListing);
  shell.Ok("ls -f /proc/4194000/fd/|wc -l", "9\n");
  shell.Ok("grep 'Name:' /proc/4194000/status |awk '{print $2}'", "containerd-shim-runc\n");
  shell.Ok("ls -f /proc/1/fd/|wc -l", " 7\n");
  shell.Ok("grep 'Name:' /proc/1/status |awk '{print $2}'", "process_api\n");
  shell.Fail("ls -f /proc/700/fd/|wc -l", "exit status 2");  // dropped, still one of five
  shell.Ok("ls -f /proc/812/fd/|wc -l", "5\n");
  shell.Fail("grep 'Name:' /proc/812/status |awk '{print $2}'", "", true);  // keeps "kworker/u+"
  shell.Ok("ls -f /proc/900/fd/|wc -l", "5\n");                             // "n/a" %CPU: dropped

  base::Result<std::vector<TopUsage>> got = std::vector<TopUsage>{};
  const std::string logged = testing::LoggedBy([&] { got = Top(shell.runner()); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(),
            (std::vector<TopUsage>{{4194000, "containerd-shim-runc", "www", 12.5, 3.2, 9},
                                   {1, "process_api", "root", 2.0, 0.1, 7},
                                   {812, "kworker/u+", "root", 0.5, 0.0, 5}}));
  for (const auto& [cmd, timeout] : shell.calls) EXPECT_EQ(timeout, 5s) << cmd;
  EXPECT_EQ(shell.calls.front().first, "top -bn1|head -20");
  EXPECT_NE(
      logged.find("[sys][Top] exec cmd:ls -f /proc/700/fd/|wc -l failed, error:exit status 2"),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[sys][postProcessName] exec cmd:grep 'Name:' /proc/812/status "
                        "|awk '{print $2}' timeout, killed"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[sys][top] strconv.ParseFloat failed:"), std::string::npos) << logged;
}

TEST(Top, APidThatIsNotANumberNeverReachesTheShell) {
  testing::FakeShell shell;  // any command but the listing fails the test
  shell.Ok(kTopCmd, std::string(kHead) +
                        "1;reboot root 20 0 1 1 1 S 1.0 1.0 0:00.01 evil\n"
                        "-5 root 20 0 1 1 1 S 1.0 1.0 0:00.01 evil\n"
                        "0x10 root 20 0 1 1 1 S 1.0 1.0 0:00.01 evil\n");
  auto got = Top(shell.runner());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got.value().empty());
  EXPECT_EQ(shell.calls.size(), 1u);
}

TEST(Top, AFailedListingIsTheError) {
  testing::FakeShell shell;
  shell.Fail(kTopCmd, "exit status 127");
  EXPECT_EQ(Top(shell.runner()).error(), "exit status 127");
  shell.TimeOut(kTopCmd, std::string(kHead));
  EXPECT_EQ(Top(shell.runner()).error(), "[sys][Top] exec cmd timeout, killed.");
}

TEST(PostProcessName, OnlyCutNamesAreLookedUpAndEmptyAnswersKeepTheName) {
  testing::FakeShell shell;
  EXPECT_EQ(postProcessName("nginx", 70000, shell.runner()), "nginx");  // no command run
  shell.Ok(ProcessNameCmd(70000), "php-fpm7.4\r\n");
  EXPECT_EQ(postProcessName("php-fpm+", 70000, shell.runner()), "php-fpm7.4");
  shell.Ok(ProcessNameCmd(70000), "\n");
  EXPECT_EQ(postProcessName("php-fpm+", 70000, shell.runner()), "php-fpm+");
  EXPECT_EQ(ProcessNameCmd(70000), "grep 'Name:' /proc/70000/status |awk '{print $2}'");
}

TEST(Top, LiveListingOfThisHost) {
  if (!testing::OnPath("top")) {
    GTEST_SKIP() << "top is not installed";
  }
  auto got = Top(RunShell);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_GT(got.value().size(), 0u);
  EXPECT_LE(got.value().size(), 5u);
  for (const TopUsage& u : got.value()) {
    EXPECT_GT(u.Pid, 0u);
    EXPECT_FALSE(u.User.empty());
    EXPECT_GE(u.Cpu, 0);
    EXPECT_GE(u.Mem, 0);
  }
}

}  // namespace
}  // namespace agent::sys
