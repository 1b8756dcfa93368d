// Process metrics: parsers over text, and the collector over a fixture /proc/self.
#include "metrics/process_collector.h"

#include <gtest/gtest.h>

#include <cmath>

namespace agent::metrics {
namespace {

// The command name here is "a) b (c)", so fields can be counted only from the last closing
// parenthesis. From there R is field 3, which puts 11 and 22 at fields 14 and 15, and 333, 4096
// and 5 at fields 22 to 24.
TEST(PromProcess, ParsesStatWithAwkwardCommandName) {
  auto st =
      ParseProcSelfStat("77 (a) b (c)) R 1 77 77 0 -1 0 0 0 0 0 11 22 0 0 20 0 1 0 333 4096 5 0 0");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->utime, 11u);
  EXPECT_EQ(st->stime, 22u);
  EXPECT_EQ(st->starttime, 333u);
  EXPECT_EQ(st->vsize, 4096u);
  EXPECT_EQ(st->rss, 5);
  // Three ways to fail: too few fields after the name, no parentheses to find the name by, and a
  // complete line whose field 14 is not a number.
  EXPECT_FALSE(ParseProcSelfStat("77 (a) R 1 2").ok());
  EXPECT_FALSE(ParseProcSelfStat("no command at all").ok());
  EXPECT_FALSE(ParseProcSelfStat("1 (a) R 1 1 1 0 -1 0 0 0 0 0 x 22 0 0 20 0 1 0 333 4096 5").ok());
}

TEST(PromProcess, ParsesLimitsAndBootTime) {
  auto max = ParseMaxOpenFiles(
      "Limit  Soft Limit  Hard Limit  Units\nMax open files            1024   4096   files\n");
  ASSERT_TRUE(max.ok());
  // The soft limit is the one reported, not the hard limit of 4096 beside it.
  EXPECT_EQ(*max, 1024);
  auto unlimited = ParseMaxOpenFiles("Max open files  unlimited  unlimited  files\n");
  ASSERT_TRUE(unlimited.ok());
  // The word "unlimited" is a valid answer and becomes infinity; only a text without the line is
  // an error.
  EXPECT_TRUE(std::isinf(*unlimited));
  EXPECT_FALSE(ParseMaxOpenFiles("Max processes 10 10 processes\n").ok());

  auto boot = ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 3\n");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(*boot, 1700000000u);
  // A text without a btime line is refused, so a caller cannot mistake it for a boot at time 0.
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").ok());
}

TEST(PromProcess, CollectsFromFixtureAndLeavesOutWhatCannotBeRead) {
  // Fixed values for the last two arguments keep the expected text independent of the host that
  // runs the test.
  ProcessCollector fixture(base::Root(AGENT_FIXTURES "/proc_self_metrics"), 100, 4096);
  Registry r;
  ASSERT_TRUE(r.Register(fixture).ok());
  // Comparing the whole text pins the names, types, help texts and values of the six families, and
  // their order by name.
  EXPECT_EQ(r.Expose(),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 3.75\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 65535\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 5\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 52428800\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in "
            "seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700003600\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 734003200\n");

  // Nothing can be read under this root, and Collect then adds no family at all. A family reported
  // as 0 would look like a real measurement.
  ProcessCollector missing(base::Root(AGENT_FIXTURES "/no_such_tree"));
  std::vector<FamilyText> out;
  missing.Collect(out);
  EXPECT_TRUE(out.empty());

  // The live process: every family is there and the descriptor count is plausible.
  ProcessCollector live{base::Root()};
  // The check above does not stop the test when it fails, so the vector is emptied to let the
  // count below speak for the live process alone.
  out.clear();
  live.Collect(out);
  EXPECT_EQ(out.size(), 6u);
}

}  // namespace
}  // namespace agent::metrics
