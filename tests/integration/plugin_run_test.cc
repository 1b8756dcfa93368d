// Plugins end to end: the development upstream assigns a plugin whose script a loopback server
// serves; the agent fetches it, runs it, and its samples and the health sample arrive through
// Update; once the answer drops it, the runs stop and its file goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_run.h"
#include "plugins/script_files.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using agent::testsupport::ReadFile;

TEST(PluginsEndToEnd, AnAssignedPluginRunsAndARemovedOneStops) {
  agent::testsupport::AgentRun run("agent_plugins");
  const fs::path counter = run.dir() / "runs";
  const std::string script = "#!/bin/sh\necho x >> " + counter.string() +
                             "\necho '[{\"Tags\":\"queue=mail\",\"Value\":7}]'\n";
  agent::testsupport::FileServer server;
  server.Put("depth.sh", script);
  std::string md5;
  {
    agent::testsupport::TempDir scratch("plugin_md5");
    std::ofstream(scratch / "s") << script;
    md5 = agent::plugins::FileMd5((scratch / "s").string()).value();
  }
  const std::string answers = R"({"MonitorItems": [{"Frequency": 1, "ScriptName": "depth.sh",
      "ScriptMD5": ")" + md5 + R"(", "MetricName": "app.queue.depth", "ReportType": 0,
      "ScriptTimeout": 5, "DownloadDomainName": ")" +
                              server.Base() + R"("}]})";
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, answers)) << why;
  agent::testsupport::RunConfig rc;
  rc.heartbeatInterval = 1;
  ASSERT_TRUE(run.StartAgent(rc));

  ASSERT_TRUE(agent::testsupport::WaitLong([&] {
    bool sample = false, health = false;
    for (const auto& v : run.Updates()) {
      sample |= v.Metric == "app.queue.depth" && v.Tags == "queue=mail" && v.Value == 7 &&
                v.Frequency == 1 && v.Endpoint == "127.0.0.42";
      health |= v.Metric == "sys.host.plugin.timeout" && v.Tags == "plugin=app.queue.depth" &&
                v.Value == 1;
    }
    return sample && health;
  })) << ReadFile(run.dir() / "agent.err");
  const fs::path installed = run.dir() / "plugin" / "depth.sh";
  EXPECT_EQ(ReadFile(installed), script);
  // Fetched once, then found in place.
  EXPECT_EQ(server.Requests(), 1) << ReadFile(run.dir() / "agent.out");

  // Dropped from the answer: the file goes and the runs stop.
  run.SetAnswers("{}");
  ASSERT_TRUE(agent::testsupport::WaitLong([&] { return !fs::exists(installed); }));
  // A run under way when the plugin was dropped may still finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string runs = ReadFile(counter);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadFile(counter), runs);
}

}  // namespace
