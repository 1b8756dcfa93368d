// The agent's gauge set: what shows at start, the memory gauges joining later, and the whole
// exposition against a golden text that promtool accepts.
#include "metrics/gauges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "metrics/process_collector.h"
#include "support/files.h"

namespace agent::metrics {
namespace {

// Runs promtool check metrics over text; returns its exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The pid in the file name keeps test processes that run at the same time from overwriting each
  // other's text. Within one process the path stays the same, so two calls must not overlap.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("gauges_test_" + std::to_string(getpid())))
          .string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(path) << text;
  // Stderr is folded into the pipe, so a finding is captured whichever stream it is written to.
  FILE* p = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the shell and gives a wait status rather than an exit code. The pipe has been
  // read to its end by now, so the child cannot be stuck on a full one.
  const int rc = p ? pclose(p) : -1;
  std::filesystem::remove(path);
  // An exit with 3 arrives as status 768 (3 << 8) and is unpacked to 3 here. A child ended by a
  // signal, or a popen that failed, comes back as -1, which no exit code can equal.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Registration has two stages: Register brings in everything but the memory gauges, and
// RegisterMemory adds those once there is something to show.
TEST(Gauges, StartShowsPlainGaugesOnlyAndMemoryJoinsLater) {
  GaugeSet set;
  Registry r;
  ASSERT_TRUE(set.Register(r).ok());
  // A second registration of the same set must succeed and change nothing; the exact text below
  // would show a repeated family.
  ASSERT_TRUE(set.Register(r).ok());
  // Plain gauges appear with 0 before the first Set, while labelled families without series print
  // nothing, not even their HELP and TYPE lines.
  EXPECT_EQ(r.Expose(),
            "# HELP sys_host_loadavg15min node load avg 15 min\n"
            "# TYPE sys_host_loadavg15min gauge\n"
            "sys_host_loadavg15min 0\n"
            "# HELP sys_host_loadavg1min node load avg 1 min\n"
            "# TYPE sys_host_loadavg1min gauge\n"
            "sys_host_loadavg1min 0\n"
            "# HELP sys_host_loadavg5min node load avg 5 min\n"
            "# TYPE sys_host_loadavg5min gauge\n"
            "sys_host_loadavg5min 0\n"
            "# HELP transfer_queue_dropped samples dropped by the send queue overflow\n"
            "# TYPE transfer_queue_dropped gauge\n"
            "transfer_queue_dropped 0\n");
  // Has answers for registered families, so it finds these two although the exposition above
  // leaves them out.
  EXPECT_TRUE(r.Has("sys_host_disk_io_Write_bytes"));
  EXPECT_TRUE(r.Has("transfer_connections_create"));
  EXPECT_FALSE(r.Has("sys_host_memory_used"));

  // No registry is passed: the set joins the one given to Register earlier, and a repeated call is
  // again a no-op.
  ASSERT_TRUE(set.RegisterMemory().ok());
  ASSERT_TRUE(set.RegisterMemory().ok());
  set.memory_used_percent.Set(42.5);
  const std::string text = r.Expose();
  // Each text ends in a newline so that a value is matched whole: "0" would otherwise also be
  // found at the start of "0.5".
  for (const char* name :
       {"sys_host_memory_used 0\n", "sys_host_memory_free 0\n",
        "sys_host_memory_used_percent 42.5\n", "sys_host_memory_free_percent 0\n"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

// Without an earlier Register there is no registry to join, so the call has to report an error.
TEST(Gauges, MemoryGaugesNeedARegisteredSet) {
  GaugeSet set;
  EXPECT_FALSE(set.RegisterMemory().ok());
}

// The set and the registry here live as long as the process, so the checks look for single lines
// and leave the rest of the text open.
TEST(Gauges, ProcessWideSetRegistersOnTheDefaultRegistry) {
  ASSERT_TRUE(RegisterAgentGauges().ok());
  ASSERT_TRUE(RegisterAgentGauges().ok());
  AgentGauges().transfer_connections_create.WithLabels({"TransferCreate"}).Set(3);
  const std::string text = DefaultRegistry().Expose();
  EXPECT_NE(text.find("transfer_connections_create{connections=\"TransferCreate\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("transfer_queue_dropped "), std::string::npos);
  EXPECT_NE(text.find("process_open_fds "), std::string::npos);
}

// Every family with series, awkward label values included, plus the process metrics of a
// fixture tree. Set AGENT_UPDATE_GOLDEN=1 to rewrite the golden file after a reviewed change.
TEST(Gauges, ExpositionMatchesGoldenAndPassesPromtool) {
  GaugeSet set;
  // The fixture tree and the fixed 100 and 4096 make the process metrics the same on each host,
  // which a comparison with a stored text needs.
  ProcessCollector process(base::Root(AGENT_FIXTURES "/proc_self_metrics"), 100, 4096);
  Registry r;
  ASSERT_TRUE(r.Register(process).ok());
  ASSERT_TRUE(set.Register(r).ok());
  ASSERT_TRUE(set.RegisterMemory().ok());

  for (GaugeVec* v :
       {&set.cpu_usage, &set.cpu_iowait, &set.cpu_irq, &set.cpu_softirq, &set.cpu_idle,
        &set.cpu_user, &set.cpu_nice, &set.cpu_system, &set.cpu_steal, &set.cpu_guest}) {
    // Series are created against their sorted order (cpu1, cpu0, cpu), so the order in the text
    // cannot come from creation.
    v->WithLabels({"cpu1"}).Set(1.5);
    v->WithLabels({"cpu0"}).Set(12.3);
    v->WithLabels({"cpu"}).Set(6.9);
  }
  for (GaugeVec* v : {&set.disk_io_read_requests, &set.disk_io_write_requests, &set.disk_io_util,
                      &set.disk_io_read_bytes, &set.disk_io_write_bytes}) {
    v->WithLabels({"sda"}).Set(1048576);
  }
  for (GaugeVec* v : {&set.disk_df_free, &set.disk_df_used, &set.disk_df_free_percent,
                      &set.disk_df_used_percent, &set.disk_inodes_free, &set.disk_inodes_used,
                      &set.disk_inodes_free_percent, &set.disk_inodes_used_percent}) {
    v->WithLabels({"/dev/sda1", "/"}).Set(50.0);
    // The mount value is /mnt/odd "name"\x, with quotes and a backslash that the exposition must
    // escape.
    v->WithLabels({"/dev/sdb1", "/mnt/odd \"name\"\\x"}).Set(0.1);
  }
  for (GaugeVec* v :
       {&set.net_in_bytes, &set.net_out_bytes, &set.net_in_percent, &set.net_out_percent}) {
    v->WithLabels({"eth0"}).Set(123456789);
  }
  set.loadavg_1min.Set(0.5);
  // A value this small has to be printed with an exponent or many decimals, so the golden text
  // pins the number format too.
  set.loadavg_5min.Set(1e-7);
  set.plugin_current_latency.WithLabels({"plugin=check.sh"}).Set(120);
  set.plugin_max_latency.WithLabels({"plugin=check.sh"}).Set(300);
  set.plugin_fail_num.WithLabels({"plugin=check.sh"}).Set(2);
  set.process_alive.WithLabels({"nginx", "1234"}).Set(1);
  set.transfer_connections_create.WithLabels({"TransferCreate"}).Set(4);
  set.heartbeat_connections_create.WithLabels({"HbsCreate"}).Set(1);
  set.transfer_queue_dropped.Set(17);
  // The 15 minute load, free memory and used memory percentage are never set, so they stand in the
  // text as 0.
  set.memory_used.Set(8e9);
  set.memory_free_percent.Set(25.1);

  const std::string text = r.Expose();
  const std::string golden_path = AGENT_FIXTURES "/golden/metrics.txt";
  // The variable only has to exist, so even 0 or an empty value rewrites the file. The rewrite
  // comes before the comparison, so in such a run the comparison reads back what was just written,
  // and promtool is the check that still tells something.
  if (std::getenv("AGENT_UPDATE_GOLDEN")) std::ofstream(golden_path) << text;
  EXPECT_EQ(text, testsupport::ReadFile(golden_path));

  // promtool must be present (scripts/install-deps installs it): its absence is a failure.
  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0) << "promtool not found";
  auto [rc, out] = promtoolCheck(text);
  // The only lint finding allowed is the alive gauge's deliberately empty help text.
  EXPECT_TRUE(rc == 0 || (rc == 3 && out == "sys_host_process_alive no help text\n"))
      << "exit " << rc << ":\n"
      << out;
}

}  // namespace
}  // namespace agent::metrics
