// /proc/stat parsing: a table of text and the snapshot it must give.
#include "sys/proc_stat.h"

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

// Each case pairs a piece of /proc/stat text with the complete snapshot it must give, so a field
// that should have stayed 0 is checked as well. One table covers ParseProcStat. The tests after it
// read a fixture directory through ReadProcStat and pin the exact text of String(), which the
// table test also uses to print a snapshot when a case fails.
struct Case {
  const char* name;
  std::string text;
  ProcStat want;
};

// The total is passed in and not summed here, so the cases state for themselves what the parser
// must add up.
CpuUsage cpu(uint64_t user, uint64_t nice, uint64_t system, uint64_t idle, uint64_t iowait,
             uint64_t irq, uint64_t softirq, uint64_t steal, uint64_t guest, uint64_t total) {
  return CpuUsage{user, nice, system, idle, iowait, irq, softirq, steal, guest, total};
}

// Starts at 8 characters and grows by 2 until it reaches 9000.
std::string longIntrLine() {
  std::string s = "intr 123";
  while (s.size() < 9000) s += " 7";
  return s;
}

TEST(ParseProcStat, Table) {
  // Total sums the columns that parse, including those without a field of their own: 1 to 10 give
  // 55 although the tenth is not stored. Guest columns are added again on top, as in 10 + 10 + 80
  // + 5 + 5 + 100 = 210. With "1 x 3 -4" the second and fourth columns stay 0, 3 keeps its place
  // as system time, and the total is 4.
  const Case cases[] = {
      {"all fields and counters",
       "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nctxt 77\nprocesses 88\n"
       "procs_running 3\nprocs_blocked 2\n",
       {{{"cpu", cpu(1, 2, 3, 4, 5, 6, 7, 8, 9, 55)}, {"cpu0", cpu(1, 2, 3, 4, 5, 6, 7, 8, 9, 55)}},
        77,
        88,
        3,
        2}},
      {"guest nice and later columns count only in Total",
       "cpu0 10 0 10 80 0 0 0 0 5 5 100\n",
       {{{"cpu0", cpu(10, 0, 10, 80, 0, 0, 0, 0, 5, 210)}}, 0, 0, 0, 0}},
      {"old kernel with four columns",
       "cpu1 5 6 7 8\n",
       {{{"cpu1", cpu(5, 6, 7, 8, 0, 0, 0, 0, 0, 26)}}, 0, 0, 0, 0}},
      {"unparsable column is skipped, positions kept",
       "cpu0 1 x 3 -4\n",
       {{{"cpu0", cpu(1, 0, 3, 0, 0, 0, 0, 0, 0, 4)}}, 0, 0, 0, 0}},
      {"non-numeric counter is 0", "ctxt abc\nprocesses 9\n", {{}, 0, 9, 0, 0}},
      {"short and unknown lines are ignored",
       "cpu\ncp 1 2\nbtime 5\nsoftirq 1 2\n\n",
       {{}, 0, 0, 0, 0}},
      {"a line longer than any read buffer does not disturb the next",
       longIntrLine() + "\nctxt 42\nprocs_running 4",
       {{}, 42, 0, 4, 0}},
      {"runs of blanks and tabs separate words",
       "cpu2\t 1  2\t3 4\n",
       {{{"cpu2", cpu(1, 2, 3, 4, 0, 0, 0, 0, 0, 10)}}, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProcStat(c.text), c.want)
        << c.name << "\n got " << String(ParseProcStat(c.text));
  }
}

TEST(ReadProcStat, FixtureAndMissingFile) {
  auto s = ReadProcStat(base::Root(AGENT_FIXTURES "/proc_stat_four_cpus/after"));
  ASSERT_TRUE(s.ok()) << s.error();
  // The "cpu" summary line gets an entry of its own, so four CPUs make five entries.
  EXPECT_EQ(s->Cpus.size(), 5u);
  EXPECT_EQ(s->Ctxt, 2000u);  // after an intr line of several kilobytes
  EXPECT_EQ(s->ProcsBlocked, 1u);

  EXPECT_FALSE(ReadProcStat(base::Root("/nonexistent-root")).ok());
}

TEST(ProcStatText, Forms) {
  EXPECT_EQ(String(cpu(1, 2, 3, 4, 5, 6, 7, 8, 9, 45)),
            "{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, "
            "Total:45}");
  // The text form is fixed to the letter: an empty CPU map prints as map[], and the ProcsBlocked
  // figure appears under the label ProcsBlocking.
  ProcStat s{{}, 1, 2, 3, 4};
  EXPECT_EQ(String(s), "{Cpus:map[], Ctxt:1, Processes:2, ProcsRunning:3, ProcsBlocking:4}");
}

}  // namespace
}  // namespace agent::sys
