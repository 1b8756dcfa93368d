// A heartbeat server that hands out hostile plugin items (periods and time-outs past what a
// clock can hold, thousands of items) beside one sound plugin: the agent stays up and idle, no
// thread of it spins, and the sound plugin keeps reporting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "agent_run.h"
#include "plugins/script_files.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using agent::testsupport::ReadFile;
using namespace std::chrono_literals;

// User and system CPU time of pid in clock ticks (fields 14 and 15 of its stat line).
int64_t cpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// The state letter of every thread of pid, by thread id.
std::map<std::string, char> threadStates(pid_t pid) {
  std::map<std::string, char> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = ReadFile(t.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) {
      out[t.path().filename().string()] = stat[paren + 2];
    }
  }
  return out;
}

std::string md5Of(const std::string& content) {
  agent::testsupport::TempDir scratch("plugin_md5");
  std::ofstream(scratch / "s") << content;
  return agent::plugins::FileMd5((scratch / "s").string()).value();
}

std::string itemJson(const std::string& script, const std::string& md5, const std::string& freq,
                     const std::string& timeout, const std::string& base) {
  return R"({"Frequency": )" + freq + R"(, "ScriptName": ")" + script + R"(", "ScriptMD5": ")" +
         md5 + R"(", "MetricName": "app.hostile", "ReportType": 0, "ScriptTimeout": )" + timeout +
         R"(, "DownloadDomainName": ")" + base + R"("})";
}

TEST(HostilePlugins, TheAgentStaysIdleAndASoundPluginKeepsReporting) {
  agent::testsupport::AgentRun run("agent_hostile_plugins");
  const fs::path counter = run.dir() / "runs";
  const std::string script = "#!/bin/sh\necho x >> " + counter.string() +
                             "\necho '[{\"Tags\":\"queue=mail\",\"Value\":7}]'\n";
  agent::testsupport::FileServer server;
  server.Put("sound.sh", script);
  // Scripts of the hostile items cannot be fetched: a refused connection on loopback.
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(agent::testsupport::FreeLoopbackPort()) + "/";

  // The sound plugin first: new plugins start in the answer's order, up to the cap.
  std::string items = itemJson("sound.sh", md5Of(script), "1", "9999999999", server.Base());
  const char* const huge[] = {"2147483648", "9223372036", "18446744074", "36028797018963968",
                              "9223372036854775807"};
  int n = 0;
  for (const char* f : huge) {
    for (const char* t : huge) {
      const std::string id = std::to_string(n++);
      items += ",\n" + itemJson("hostile" + id + ".sh", "h" + id, f, t, nowhere);
    }
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string id = std::to_string(i);
    items += ",\n" + itemJson("many" + id + ".sh", "m" + id, "60", "0", nowhere);
  }
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, R"({"MonitorItems": [)" + items + "]}")) << why;
  agent::testsupport::RunConfig rc;
  rc.heartbeatInterval = 1;
  ASSERT_TRUE(run.StartAgent(rc));
  const pid_t pid = run.agent().pid();

  const auto soundRuns = [&] { return agent::testsupport::SplitLines(ReadFile(counter)).size(); };
  ASSERT_TRUE(agent::testsupport::WaitLong([&] { return soundRuns() >= 2; }))
      << ReadFile(run.dir() / "agent.err");

  // Three seconds of the agent at rest: its CPU time, and how often each thread was seen
  // running or runnable (a spinning thread is, nearly always).
  const size_t runsBefore = soundRuns();
  const int64_t ticksBefore = cpuTicks(pid);
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, int> seenRunning;
  constexpr int kSamples = 30;
  for (int i = 0; i < kSamples; ++i) {
    for (const auto& [tid, state] : threadStates(pid)) seenRunning[tid] += state == 'R' ? 1 : 0;
    std::this_thread::sleep_for(100ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu =
      static_cast<double>(cpuTicks(pid) - ticksBefore) / ::sysconf(_SC_CLK_TCK) / seconds;

  EXPECT_FALSE(run.agent().Ended());
  // A generous bound: a thread that spins takes most of a core.
  EXPECT_LT(cpu, 0.25) << "share of one core";
  for (const auto& [tid, count] : seenRunning) {
    EXPECT_LT(count, kSamples / 2) << "thread " << tid << " of " << pid;
  }
  EXPECT_GE(soundRuns(), runsBefore + 2);
  bool sample = false;
  for (const auto& v : run.Updates()) {
    sample |= v.Metric == "app.hostile" && v.Tags == "queue=mail" && v.Value == 7;
  }
  EXPECT_TRUE(sample);
  const std::string log = agent::testsupport::ReadAllFiles(run.dir() / "log");
  EXPECT_NE(log.find("[ERROR][plugins][AddNewPlugins] 4770 plugins refused, at most 256 run at "
                     "once"),
            std::string::npos);
}

}  // namespace
