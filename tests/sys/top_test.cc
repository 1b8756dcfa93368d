// Top processes from /proc: the ranking between two readings, the rounding and names, a first and
// a second pass over a fixture tree, and one busy child of the test compared with what "top"
// shows for it.
#include "sys/top.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "../funcs/fake_root.h"
#include "../funcs/stepping_clock.h"
#include "fake_shell.h"
#include "live_command.h"
#include "support/log_capture.h"
#include "sys/meminfo.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using funcs::testing::FakeRoot;
using funcs::testing::SteppingClock;

TopReading reading(std::unordered_map<int32_t, CpuTime> processes) {
  TopReading r;
  r.Processes = std::move(processes);
  r.Taken = true;
  return r;
}

TEST(Busiest, TicksBetweenReadingsThenPid) {
  const TopReading before =
      reading({{1, {100, 50}}, {2, {100, 10}}, {3, {200, 5}}, {5, {100, 90}}});
  const TopReading now = reading({
      {1, {100, 60}},  // 10 ticks
      {2, {100, 20}},  // 10 ticks, a tie broken by the pid
      {3, {300, 7}},   // the pid went to a new process: all its 7 ticks
      {4, {400, 12}},  // new since before: all its 12 ticks
      {5, {100, 80}},  // fewer ticks than before: none
      {6, {500, 10}},  // new, 10 ticks
  });
  using V = std::vector<CpuUse>;
  EXPECT_EQ(Busiest(before, now, 3), (V{{4, 12}, {1, 10}, {2, 10}}));
  EXPECT_EQ(Busiest(before, now, 10), (V{{4, 12}, {1, 10}, {2, 10}, {6, 10}, {3, 7}, {5, 0}}));
  EXPECT_EQ(Busiest(TopReading{}, now, 2), (V{{5, 80}, {1, 60}}));
  EXPECT_EQ(Busiest(before, TopReading{}, 5), V{});
}

TEST(TopFigures, RoundingAndNamesAsTopShowsThem) {
  const struct {
    double in, want;
  } tenths[] = {{6.25, 6.2}, {93.75, 93.8}, {0.04, 0.0}, {0.05, 0.1}, {100, 100}, {137.46, 137.5}};
  for (const auto& c : tenths) EXPECT_EQ(RoundTenth(c.in), c.want) << c.in;

  const struct {
    const char* comm;
    const char* want;
  } names[] = {{"nginx", "nginx"},
               {"kworker/0:1-events", "kworker/0:1-events"},  // longer than top's column
               {"tmux: server", "tmux:"},
               {"Web Content", "Web"},
               {" lead", " lead"},
               {"", ""}};
  for (const auto& c : names) EXPECT_EQ(TopName(c.comm), c.want) << c.comm;
}

// A fixture process with its effective uid in its status.
void addProcess(FakeRoot& fs, int pid, const std::string& comm, uint32_t euid, int fds = 3) {
  fs.AddProcess(pid, {}, 'S', 1, 100, 500, fds, comm);
  fs.Write("/proc/" + std::to_string(pid) + "/status",
           "Name:\t" + comm + "\nUid:\t1000\t" + std::to_string(euid) + "\t1000\t1000\n");
}

// The fixture's stat line of pid with ticks of CPU time, resident pages and start time.
void setTicks(FakeRoot& fs, int pid, const std::string& comm, unsigned long ticks,
              long rssPages = 100, unsigned long start = 500) {
  fs.SetStat(pid, comm, 'S', 1, rssPages, start, ticks, 0);
}

TEST(Top, FirstPassReadsTwiceThenEachPassAgainstThePrevious) {
  ASSERT_EQ(ClockTicks(), 100);  // the figures below are in hundredths of a second
  FakeRoot fs;
  fs.Write("/proc/meminfo", "MemTotal:        1000000 kB\n");
  const long quarterGiB = 25'600'000 / PageSize();  // 2.5 % of MemTotal
  addProcess(fs, 10, "tmux: server", 0, 7);
  addProcess(fs, 20, "stress-ng-cpu", 3'999'999'999);
  addProcess(fs, 30, "kworker/0:1-events", 0, 0);
  addProcess(fs, 40, "idle", 0);
  addProcess(fs, 50, "ends-soon", 0);
  addProcess(fs, 60, "sshd", 0);
  addProcess(fs, 70, "cron", 0);
  setTicks(fs, 20, "stress-ng-cpu", 1000, quarterGiB);

  // The 0.2 s between the first two readings: 20 busy, 10 half busy, 50 a quarter, 30 and 60 a
  // little; 50 ends before its row is read.
  SteppingClock clock([&] {
    setTicks(fs, 10, "tmux: server", 10);
    setTicks(fs, 20, "stress-ng-cpu", 1020, quarterGiB);
    setTicks(fs, 30, "kworker/0:1-events", 2);
    setTicks(fs, 50, "ends-soon", 5);
    setTicks(fs, 60, "sshd", 1);
    fs.Remove("/proc/50/fd");
  });
  const ProcReader reader(fs.root());
  TopReading last;
  base::Result<std::vector<TopUsage>> got = std::vector<TopUsage>{};
  const std::string logged = testing::LoggedBy([&] { got = Top(last, reader, clock); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_EQ(got.value(), (std::vector<TopUsage>{{20, "stress-ng-cpu", "3999999999", 100, 2.5, 5},
                                                {10, "tmux:", "root", 50, 0, 9},
                                                {30, "kworker/0:1-events", "root", 10, 0, 2},
                                                {60, "sshd", "root", 5, 0, 5}}));
  EXPECT_NE(logged.find("[sys][Top] read pid 50 failed, error:open "), std::string::npos) << logged;
  EXPECT_EQ(last.Processes.size(), 7u);

  // A minute later: cron has ended, sshd's pid went to a new process, 10 used 6 s.
  fs.Remove("/proc/70");
  addProcess(fs, 60, "php-fpm7.4", 0);
  setTicks(fs, 60, "php-fpm7.4", 30, 100, 9000);
  setTicks(fs, 10, "tmux: server", 610);
  clock.Advance(60s);
  got = Top(last, reader, clock);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(clock.sleeps, 1);  // no second pause
  EXPECT_EQ(got.value(), (std::vector<TopUsage>{{10, "tmux:", "root", 10, 0, 9},
                                                {60, "php-fpm7.4", "root", 0.5, 0, 5},
                                                {20, "stress-ng-cpu", "3999999999", 0, 2.5, 5},
                                                {30, "kworker/0:1-events", "root", 0, 0, 2},
                                                {40, "idle", "root", 0, 0, 5}}));
  EXPECT_EQ(last.Processes.size(), 6u);
  EXPECT_FALSE(last.Processes.contains(70));
}

TEST(Top, AProcOrMeminfoThatCannotBeReadFailsThePass) {
  FakeRoot fs;
  addProcess(fs, 10, "nginx", 0);
  SteppingClock clock([] {});
  TopReading last;
  EXPECT_FALSE(Top(last, ProcReader(fs.root()), clock).ok());  // no meminfo
  fs.Write("/proc/meminfo", "MemTotal: 0 kB\n");
  EXPECT_EQ(Top(last, ProcReader(fs.root()), clock).error(), "meminfo: no MemTotal");
  EXPECT_FALSE(Top(last, ProcReader(base::Root("/nonexistent-root")), clock).ok());
  EXPECT_FALSE(last.Taken);
  EXPECT_EQ(clock.sleeps, 0);
}

// A child of the test that spins on one CPU under a name longer than top's column, holding
// 64 MiB resident, six more descriptors and, when the test runs as root, nobody's uid (which
// also makes it non-dumpable, so its /proc directory belongs to root).
class Spinner {
 public:
  static constexpr size_t kBytes = size_t{64} << 20;
  Spinner() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "topdiff_spinner");
      void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) std::memset(p, 1, kBytes);
      for (int i = 0; i < 6; ++i) {
        if (::dup(ready[1]) < 0) ::_exit(1);
      }
      if (::geteuid() == 0 &&
          (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(1);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Spinner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The words of the listing's row of pid.
std::vector<std::string> topRow(const std::string& listing, pid_t pid) {
  std::vector<std::string> row;
  ForEachLine(listing, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() >= 12 && f[0] == std::to_string(pid)) row.assign(f.begin(), f.end());
  });
  return row;
}

TEST(Top, ABusyChildAsTopShowsIt) {
  if (!testing::OnPath("top")) GTEST_SKIP() << "top is not installed";
  Spinner child;
  ASSERT_TRUE(child.ok());
  const ProcReader reader;
  const auto mem = MemInfo(base::Root());
  ASSERT_TRUE(mem.ok()) << mem.error();
  // top samples its %CPU over a fraction of a second in whole clock ticks, so its figure moves
  // by several points from one run to the next on a busy host; three runs have the chance to
  // agree within 20 points.
  bool cpuAgreed = false;
  for (int attempt = 0; attempt < 3 && !cpuAgreed; ++attempt) {
    const auto before = ReadCpuTimes(reader, base::SystemClock());
    const testing::CommandRun top = testing::RunCommand({"top", "-bn1"});
    const auto after = ReadCpuTimes(reader, base::SystemClock());
    ASSERT_EQ(top.error, "");
    ASSERT_TRUE(before.ok() && after.ok());
    const auto row = topRow(top.out, child.pid());
    ASSERT_FALSE(row.empty()) << top.out;
    const CpuUse use{child.pid(), after->Processes.at(child.pid()).Ticks -
                                      before->Processes.at(child.pid()).Ticks};
    UserNames users;
    const auto native =
        ReadTopUsage(reader, use, std::chrono::duration<double>(after->At - before->At).count(),
                     static_cast<double>(mem->MemTotal) * 1024, users);
    ASSERT_TRUE(native.ok()) << native.error();

    EXPECT_EQ(native->User, row[1]);
    if (::geteuid() == 0) {
      EXPECT_EQ(native->User, UserName(65534));
    }
    double cpu = 0, memPercent = 0;
    ASSERT_TRUE(ParseDouble(row[8], cpu) && ParseDouble(row[9], memPercent)) << row[8] << row[9];
    EXPECT_NEAR(native->Mem, memPercent, 0.1);
    EXPECT_GT(native->Mem, 0);
    cpuAgreed = std::abs(native->Cpu - cpu) <= 20;
    if (!cpuAgreed) std::cerr << "native %CPU " << native->Cpu << ", top " << cpu << "\n";

    // top cuts the name at its column; the pipelines that completed it and counted the
    // descriptors give what the native reading gives.
    const std::string& shown = row[11];
    if (shown.ends_with('+')) {
      EXPECT_TRUE(native->Process.starts_with(shown.substr(0, shown.size() - 1))) << shown;
    } else {
      EXPECT_EQ(native->Process, shown);
    }
    const std::string pid = std::to_string(child.pid());
    const auto name = testing::RunCommand(
        {"sh", "-c", "grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'"});
    EXPECT_EQ(native->Process + "\n", name.out);
    const auto files = testing::RunCommand({"sh", "-c", "ls -f /proc/" + pid + "/fd/|wc -l"});
    EXPECT_EQ(std::to_string(static_cast<int>(native->File)) + "\n", files.out);
  }
  EXPECT_TRUE(cpuAgreed);
}

}  // namespace
}  // namespace agent::sys
