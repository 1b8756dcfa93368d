// The kernel-log watcher and the periodic heartbeat jobs end to end: the agent follows a
// temporary file in place of the system log, the development upstream serves one rule, and
// matching kernel lines come back as "sys.host.kernel.log" samples of 1 (other passes: 0);
// alive signals arrive with rising counts and the version is reported once -- retried every
// second while the upstream fails, and never again once it answers.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent_run.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using agent::testsupport::AgentRun;
using agent::testsupport::ReadFile;
using agent::testsupport::WaitLong;

constexpr char kRule[] =
    R"({"KlogConfs": [{"Id": 1, "Name": "Out of memory", "Content": "oom killer",
                       "ShortName": "oom"}]})";

// A system-log line stamped t in local time, as syslog writes it.
std::string syslogLine(int64_t t, const std::string& tag, const std::string& message) {
  const std::time_t tt = t;
  std::tm local{};
  ::localtime_r(&tt, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  return std::string(stamp) + " web1 " + tag + " " + message + "\n";
}

// Calls fn with the request of every entry of `method` in the upstream's request log from byte
// `from` on.
void forEachRequest(const AgentRun& run, const std::string& method, size_t from,
                    const std::function<void(simdjson::dom::element)>& fn) {
  simdjson::dom::parser parser;
  std::istringstream in(run.Requests().substr(from));
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::element doc;
    std::string_view m;
    if (parser.parse(line).get(doc) || doc["method"].get_string().get(m) || m != method) continue;
    fn(doc["request"]);
  }
}
size_t countOf(const AgentRun& run, const std::string& method, size_t from = 0) {
  size_t n = 0;
  forEachRequest(run, method, from, [&](simdjson::dom::element) { ++n; });
  return n;
}
std::vector<int64_t> aliveCounts(const AgentRun& run) {
  std::vector<int64_t> out;
  forEachRequest(run, "HeartbeatAlive", 0, [&](simdjson::dom::element r) {
    int64_t count = -1;
    if (r["Count"].get_int64().get(count)) count = -1;
    out.push_back(count);
  });
  return out;
}

struct KernelSamples {
  int ones = 0, zeros = 0;
};
KernelSamples kernelSamples(const AgentRun& run, size_t from = 0) {
  KernelSamples s;
  for (const auto& v : run.Updates(from)) {
    if (v.Metric != "sys.host.kernel.log") continue;
    EXPECT_EQ(v.Tags, "type=oom");
    (v.Value == 1 ? s.ones : s.zeros)++;
  }
  return s;
}

TEST(KernelLogEndToEnd, MatchingLinesAliveSignalsAndOneVersionReport) {
  AgentRun run("agent_klog");
  const fs::path messages = run.dir() / "messages";
  const int64_t started = agent::testsupport::NowUnix();
  // Read from its start: a line written before the agent runs counts too.
  std::ofstream(messages) << syslogLine(started - 60,
                                        "kernel:", "[4242.000001] Out of memory: Killed process 1");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, kRule)) << why;
  agent::testsupport::RunConfig rc;
  rc.transferInterval = 1;
  rc.aliveInterval = 1;
  ASSERT_TRUE(run.StartAgent(rc, {"AGENT_TEST_KERNEL_LOG=" + messages.string()}));

  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run).ones == 1; }))
      << ReadFile(run.dir() / "agent.err");
  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run).zeros > 0; }));  // passes without match

  // Two matching kernel lines; another kernel line and another program's line do not count.
  const size_t before = run.Requests().size();
  const int64_t now = agent::testsupport::NowUnix();
  std::ofstream(messages, std::ios::app)
      << syslogLine(now, "kernel:", "Out of memory: Killed process 2")
      << syslogLine(now, "kernel:", "EXT4-fs warning")
      << syslogLine(now, "sshd[7]:", "Out of memory")
      << syslogLine(now + 1, "kernel:", "[4300.5] Out of memory: Killed process 3");
  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run, before).ones >= 2; }));
  const size_t matched = run.Requests().size();
  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run, matched).zeros >= 2; }));
  EXPECT_EQ(kernelSamples(run, before).ones, 2);

  // The position of the last kernel line handled, written within a second.
  ASSERT_TRUE(WaitLong(
      [&] { return ReadFile(run.dir() / "log/kernel.record") == std::to_string(now + 1); }));

  // Alive signals, one a second, with rising counts; exactly one version report.
  ASSERT_TRUE(WaitLong([&] { return aliveCounts(run).size() >= 3; }));
  const auto counts = aliveCounts(run);
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int64_t>(i) + 1);
  std::vector<std::string> versions;
  forEachRequest(run, "ReportVersion", 0, [&](simdjson::dom::element r) {
    std::string_view v;
    if (r["Version"].get_string().get(v)) v = "(none)";
    versions.emplace_back(v);
  });
  EXPECT_EQ(versions, std::vector<std::string>{"2.4.2"});
}

// A record as the kernel's device gives it, written now: microseconds since boot are the
// monotonic clock's.
std::string recordNow(int facility, uint64_t seq, const std::string& message) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t micros = static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  return std::to_string(facility * 8 + 3) + "," + std::to_string(seq) + "," +
         std::to_string(micros) + ",-;" + message + "\n";
}

TEST(KernelLogEndToEnd, KernelRecordsThroughTheSubstituteDevice) {
  AgentRun run("agent_kmsg");
  const fs::path kmsg = run.dir() / "kmsg";
  std::ofstream(kmsg).close();
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, kRule)) << why;
  agent::testsupport::RunConfig rc;
  rc.transferInterval = 1;
  ASSERT_TRUE(run.StartAgent(rc, {"AGENT_TEST_KMSG=" + kmsg.string()}));

  // A user-space record with the rule's text is no kernel line: passes give 0.
  std::ofstream(kmsg, std::ios::app) << recordNow(1, 1, "Out of memory: Killed process 1");
  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run).zeros >= 3; }))
      << ReadFile(run.dir() / "agent.err");
  EXPECT_EQ(kernelSamples(run).ones, 0);

  // A kernel record: 1 within two passes.
  const size_t before = run.Requests().size();
  std::ofstream(kmsg, std::ios::app)
      << recordNow(0, 2, "Out of memory: Killed process 2") << " SUBSYSTEM=memory\n";
  ASSERT_TRUE(WaitLong([&] { return kernelSamples(run, before).ones == 1; }));
  std::string log;
  for (const auto& e : fs::directory_iterator(run.dir() / "log")) log += ReadFile(e.path());
  EXPECT_NE(log.find("kernel log source: kernel records " + kmsg.string()), std::string::npos)
      << log;
  ASSERT_TRUE(WaitLong([&] { return !ReadFile(run.dir() / "log/kernel.record").empty(); }));
}

TEST(KernelLogEndToEnd, VersionReportRetriedUntilTheUpstreamAnswers) {
  AgentRun run("agent_version");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, kRule)) << why;
  ASSERT_TRUE(run.SetFail(true));
  agent::testsupport::RunConfig rc;
  rc.aliveInterval = 1;
  ASSERT_TRUE(run.StartAgent(rc, {"AGENT_TEST_KERNEL_LOG=" + (run.dir() / "none").string()}));
  ASSERT_TRUE(WaitLong([&] { return countOf(run, "ReportVersion") >= 3; }))
      << ReadFile(run.dir() / "agent.err");

  const size_t answering = run.Requests().size();
  ASSERT_TRUE(run.SetFail(false));
  ASSERT_TRUE(WaitLong([&] { return countOf(run, "ReportVersion", answering) >= 1; }));
  // Three more alive signals later (three seconds), still that one report.
  const size_t alive = countOf(run, "HeartbeatAlive");
  ASSERT_TRUE(WaitLong([&] { return countOf(run, "HeartbeatAlive") >= alive + 3; }));
  EXPECT_EQ(countOf(run, "ReportVersion", answering), 1u);
}

}  // namespace
