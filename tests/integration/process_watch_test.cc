// The process watcher and the port checks end to end: the development upstream assigns a real
// child process of the test and a loopback port it listens on; their samples arrive with the
// right tags, and once the test ends the process and closes the port, alive 0 arrives for both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "agent_run.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/loopback_port.h"

namespace {
namespace fs = std::filesystem;
using agent::define::MetricValue;
using agent::testsupport::ReadFile;

// The newest sample of metric with tags, waiting for one with value `want` (any when negative).
bool waitForSample(agent::testsupport::AgentRun& run, const std::string& metric,
                   const std::string& tags, double want, MetricValue* got = nullptr) {
  return agent::testsupport::WaitLong([&] {
    for (const auto& v : run.Updates()) {
      if (v.Metric == metric && v.Tags == tags && (want < 0 || v.Value == want)) {
        if (got) *got = v;
        return true;
      }
    }
    return false;
  });
}

TEST(ProcessWatchEndToEnd, AssignedProcessAndPortAreWatched) {
  agent::testsupport::AgentRun run("agent_watch");
  // A process with a name of its own: a copy of sleep.
  const std::string name = "watchme" + std::to_string(::getpid());
  const fs::path program = run.dir() / name;
  fs::copy_file("/bin/sleep", program);
  agent::testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(run.dir(), {program.string(), "120"}, run.dir() / "child.out",
                          run.dir() / "child.err"));
  agent::testsupport::LoopbackListener port;
  ASSERT_GT(port.port(), 0);
  const std::string answers = R"({"MonitorProcesses": [{"ProcessName": ")" + name +
                              R"(", "ProcessType": 1}], "MonitorPorts": [)" +
                              std::to_string(port.port()) + "]}";
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, answers)) << why;
  agent::testsupport::RunConfig rc;
  rc.transferInterval = 1;
  rc.heartbeatInterval = 1;
  rc.agent = 1;
  ASSERT_TRUE(run.StartAgent(rc));
  const int64_t started = agent::testsupport::NowUnix();

  const std::string tag = "process=" + name + ",pid=" + std::to_string(child.pid()) + ",type=cmd";
  const std::string portTag = "port=" + std::to_string(port.port());
  MetricValue v;
  ASSERT_TRUE(waitForSample(run, "sys.host.process.alive", tag, 1))
      << ReadFile(run.dir() / "agent.err");
  ASSERT_TRUE(waitForSample(run, "sys.host.port.alive", portTag, 1));
  ASSERT_TRUE(waitForSample(run, "sys.host.process.open.file", tag, -1, &v));
  EXPECT_GE(v.Value, 3);  // standard input, output and error at least
  ASSERT_TRUE(waitForSample(run, "sys.host.process.rss", tag, -1, &v));
  EXPECT_GT(v.Value, 0);
  ASSERT_TRUE(waitForSample(run, "sys.host.process.etime", tag, -1, &v));
  EXPECT_GE(v.Value, 0);
  EXPECT_LE(v.Value, static_cast<double>(agent::testsupport::NowUnix() - started + 120));
  // The self-metrics of the same run.
  ASSERT_TRUE(waitForSample(run, "sys.host.agent.alive", "", 1));

  // Gone: alive 0 under the tag of the last pid recorded, and the port closed.
  const size_t before = run.Requests().size();
  child.Kill();
  port.Close();
  ASSERT_TRUE(agent::testsupport::WaitLong([&] {
    bool process = false, closed = false;
    for (const auto& s : run.Updates(before)) {
      process |= s.Metric == "sys.host.process.alive" && s.Tags == tag && s.Value == 0;
      closed |= s.Metric == "sys.host.port.alive" && s.Tags == portTag && s.Value == 0;
    }
    return process && closed;
  })) << ReadFile(run.dir() / "agent.err");
}

}  // namespace
