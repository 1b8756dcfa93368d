// The process reader over /proc trees of the tests' own: the stat line, the argument vector,
// descriptors, start time, memory share, effective uid and its name, and the task count.
#include "sys/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../funcs/fake_root.h"
#include "sys/process_count.h"
#include "sys/user_name.h"

namespace agent::sys {
namespace {

using funcs::testing::FakeRoot;

// The name runs to the last closing parenthesis of the line. Stopping at the first one would cut
// it to "tmux: server (1" and shift the fields that follow.
TEST(ParsePidStat, NamesWithBlanksAndParenthesesAndBadLines) {
  auto st = ParsePidStat(
      "42 (tmux: server (1)) S 1 42 42 0 -1 4194560 10 0 0 0 7 3 0 0 20 0 2 0 12345 1000 250 0\n");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->Name, "tmux: server (1)");
  EXPECT_EQ(st->State, 'S');
  EXPECT_EQ(st->Ppid, 1);
  EXPECT_EQ(st->Utime, 7u);
  EXPECT_EQ(st->Stime, 3u);
  EXPECT_EQ(st->NumThreads, 2);
  EXPECT_EQ(st->StartTime, 12345u);
  EXPECT_EQ(st->RssPages, 250);
  // In turn: an empty line, no parentheses, too few fields, and a parent pid that is not a number.
  for (const char* bad : {"", "42 no parentheses", "42 (x) S 1 2",
                          "42 (x) S one 1 0 -1 4 10 0 0 0 "
                          "7 3 0 0 20 0 2 0 5 1 2 0"}) {
    EXPECT_FALSE(ParsePidStat(bad).ok()) << bad;
  }
}

TEST(ParsePidStat, FiguresWhoseBytesOrMillisecondsOverflowAreErrors) {
  // Fields 22 (start ticks) and 24 (resident pages) parse, but their milliseconds or bytes do not
  // fit; the largest that fit are kept.
  const std::string head = "42 (x) S 1 42 42 0 -1 4194560 10 0 0 0 7 3 0 0 20 0 2 0 ";
  // Start ticks are limited by their product with 1000: 9223372036854776 * 1000 is just past
  // INT64_MAX, while one tick less still fits. Resident pages are limited by their product with
  // the page size, in the negative direction too.
  for (const std::string tail : {"9223372036854776 1000 250 0", "5 1000 9223372036854775807 0",
                                 "5 1000 -4611686018427387904 0"}) {
    const auto st = ParsePidStat(head + tail);
    ASSERT_FALSE(st.ok()) << tail;
    EXPECT_EQ(st.error(), "stat: a field is out of range");
  }
  const auto edge =
      ParsePidStat(head + "9223372036854775 1000 " + std::to_string(INT64_MAX / PageSize()) + " 0");
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->RssPages, INT64_MAX / PageSize());
}

TEST(ParseCmdline, NulSeparatedArguments) {
  using V = std::vector<std::string>;
  // The length is given because the text contains NULs, at which a plain C string would end. 30 is
  // 15 + 1 + 2 + 1 + 11, which leaves out the final NUL, so the last argument is accepted without
  // a terminator; the next check has one.
  EXPECT_EQ(ParseCmdline(std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 30)),
            (V{"/usr/sbin/nginx", "-g", "daemon off;"}));
  EXPECT_EQ(ParseCmdline(std::string("nginx: worker process\0", 22)), V{"nginx: worker process"});
  EXPECT_EQ(ParseCmdline(""), V{});
  // Two NULs in a row enclose an empty argument, which is kept, while the closing NUL adds none.
  EXPECT_EQ(ParseCmdline(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
}

// The effective uid is the second number of the line: 0 in the first case, not the real uid 1000.
// 4294967295 is the largest that fits 32 bits, and one more is an error.
TEST(ParseStatusUid, TheEffectiveUidOfTheUidLine) {
  const struct {
    const char* text;
    int64_t want;  // -1: an error
  } cases[] = {
      {"Name:\tsshd\nUmask:\t0022\nUid:\t1000\t0\t1000\t1000\nGid:\t5\t5\t5\t5\n", 0},
      {"Uid:\t0\t4294967295\t0\t0", 4294967295},
      {"Uid:\t0\t4294967296\t0\t0\n", -1},
      {"Uid:\t0\n", -1},
      {"Uid:\t0\tx\t0\t0\n", -1},
      {"Name:\tx\nGid:\t0\t0\t0\t0\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const auto uid = ParseStatusUid(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(uid.ok()) << c.text;
    } else {
      ASSERT_TRUE(uid.ok()) << c.text << uid.error();
      EXPECT_EQ(uid.value(), static_cast<uint32_t>(c.want)) << c.text;
    }
  }
}

TEST(UserName, NamedUidsAndNumbers) {
  EXPECT_EQ(UserName(0), "root");
  // A uid without a name comes back as its decimal digits; this relies on the host having no user
  // with that number.
  EXPECT_EQ(UserName(3'999'999'999), "3999999999");
  UserNames users;
  const std::string& first = users.Get(0);
  // The same address from both calls shows that the stored name is handed out again.
  EXPECT_EQ(&users.Get(0), &first);  // looked up once
  EXPECT_EQ(first, "root");
}

TEST(ProcReader, ReadsTheRootsProcesses) {
  FakeRoot fs;
  fs.Write("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  fs.Write("/proc/meminfo", "MemTotal: 1000 kB\n");
  // The last three arguments are resident pages, start ticks and open descriptors, which the
  // checks below read back.
  fs.AddProcess(7, {"/bin/app", "--x"}, 'R', 1, 50, 250, 4);
  // No arguments and parent 2, the pid of kthreadd: this one stands for a kernel thread.
  fs.AddProcess(1200, {}, 'I', 2);
  // A directory under /proc whose name is not a number must not turn up among the pids.
  fs.Write("/proc/self/stat", "");
  fs.Write("/proc/sys/kernel/pid_max", "32768\n");
  const ProcReader r(fs.root());
  EXPECT_EQ(r.Pids().value(), (std::vector<int32_t>{7, 1200}));
  EXPECT_EQ(r.Cmdline(7).value(), (std::vector<std::string>{"/bin/app", "--x"}));
  EXPECT_TRUE(r.Cmdline(1200)->empty());
  const auto gone = r.Cmdline(99);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("no such file or directory"), std::string::npos) << gone.error();
  EXPECT_EQ(r.NumFds(7).value(), 4);
  // The raw text keeps its NULs: 8 + 1 + 3 + 1 = 13 bytes.
  EXPECT_EQ(r.CmdlineText(7, 1 << 20).value(), std::string("/bin/app\0--x\0", 13));
  EXPECT_EQ(r.CmdlineText(7, 5).value(), "/bin/");  // the rest is not read
  fs.Write("/proc/7/status", "Uid:\t1\t2\t3\t4\n");
  EXPECT_EQ(r.EffectiveUid(7).value(), 2u);
  EXPECT_NE(r.EffectiveUid(1200).error().find("no such file or directory"), std::string::npos);
  const PidStat st = r.Stat(7).value();
  // Boot time in milliseconds plus the start ticks: at 100 ticks a second, 250 ticks are 2500 ms,
  // giving 1700000002500.
  EXPECT_EQ(r.CreateTimeMs(st).value(), 1'700'000'000'000 + 250 * 1000 / ClockTicks());
  EXPECT_EQ(r.RssBytes(st), 50 * PageSize());
  // MemTotal is 1000 kB, or 1024000 bytes. With 4096-byte pages, 50 pages are 204800 bytes, which
  // is 20 %.
  EXPECT_DOUBLE_EQ(r.MemoryPercent(st).value(), 50.0 * PageSize() * 100 / 1024000);
  EXPECT_TRUE(ProcReader::IsKernelThread(r.Stat(1200).value()));
  EXPECT_FALSE(ProcReader::IsKernelThread(st));
}

TEST(ProcReader, BootTimesWhoseMillisecondsOverflowAreErrors) {
  PidStat st;
  st.StartTime = 100;
  // The first value fits 64 signed bits until it is multiplied by 1000, the second does not fit at
  // all, and the third is the smallest whole second whose milliseconds overflow.
  for (const char* btime : {"9223372036854775807", "18446744073709551615", "9223372036854776"}) {
    FakeRoot fs;
    fs.Write("/proc/stat", std::string("btime ") + btime + "\n");
    const auto ms = ProcReader(fs.root()).CreateTimeMs(st);
    EXPECT_FALSE(ms.ok()) << btime;
  }
  FakeRoot fs;
  fs.Write("/proc/stat", "btime 9223372036854774\n");
  // This boot time leaves 1807 ms below INT64_MAX, room enough for the 1000 ms that 100 ticks make
  // at 100 a second.
  EXPECT_EQ(ProcReader(fs.root()).CreateTimeMs(st).value(),
            9223372036854774000 + 100 * 1000 / ClockTicks());
}

TEST(ProcessPercentThread, TasksOfEveryProcessAgainstPidMax) {
  FakeRoot fs;
  fs.Write("/proc/sys/kernel/pid_max", "400\n");
  fs.AddProcess(7, {"a"});
  fs.AddProcess(9, {"b"});
  fs.Write("/proc/9/task/10/stat", "");  // a second thread
  // Only numeric names under task count as threads.
  fs.Write("/proc/9/task/not-a-task", "");
  auto p = ProcessPercentThread(fs.root());
  ASSERT_TRUE(p.ok()) << p.error();
  // One task for pid 7 and two for pid 9 make 3, and 3 / 400 * 100 = 0.75 %.
  EXPECT_EQ(p->Count, 3);
  EXPECT_DOUBLE_EQ(p->UsedPercent, 0.75);

  fs.Remove("/proc/9/task");  // the process ended between the two listings
  // A process that vanishes midway fails the whole count; no partial figure is returned.
  EXPECT_FALSE(ProcessPercentThread(fs.root()).ok());
  fs.Write("/proc/sys/kernel/pid_max", "many\n");
  EXPECT_FALSE(ProcessPercentThread(fs.root()).ok());
}

}  // namespace
}  // namespace agent::sys
