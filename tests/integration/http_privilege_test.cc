// Who the running agent takes orders from: a plugin download that points at the agent's own
// setter, directly or by a redirect, changes nothing; a reload keeps the address the agent
// resolved; uploads share one connection upstream and log a bounded line each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent_run.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/http_test_client.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using agent::testsupport::AgentRun;
using agent::testsupport::HttpExchange;
using agent::testsupport::HttpTestClient;
using agent::testsupport::ReadAllFiles;
using agent::testsupport::ReadFile;
using agent::testsupport::RunConfig;
using agent::testsupport::WaitLong;

// The agent's zk setting as its configuration dump shows it.
std::string zkOf(int port) {
  auto r = HttpTestClient("127.0.0.1", port).Get("/api/config");
  std::smatch m;
  static const std::regex zk(R"x("zk":"([^"]*)")x");
  if (!r || !std::regex_search(r->body, m, zk)) return "?";
  return m[1];
}

// Local TCP connections in TIME_WAIT toward port, from /proc/net/tcp.
int timeWaitTo(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  int n = 0;
  for (const auto& line : agent::testsupport::SplitLines(ReadFile("/proc/net/tcp"))) {
    // "sl local_address rem_address st ...": the remote address is the third field.
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "06" && remote.size() > 5 && remote.substr(remote.size() - 5) == hex) ++n;
  }
  return n;
}

TEST(HttpPrivilege, DownloadsPointingAtTheSetterChangeNothing) {
  AgentRun run("http_privilege_setter");
  const int port = agent::testsupport::FreeLoopbackPort();
  agent::testsupport::ScriptedHttpServer server;
  const std::string setter =
      "http://127.0.0.1:" + std::to_string(port) + "/debug/zk?addr=127.0.0.1:1";
  server.Handle("/redirect.sh", [&](HttpExchange& x) {
    x.Respond(302, "", "text/plain", {{"Location", setter}});
  });
  const std::string answers = R"({"MonitorItems": [
      {"Frequency": 1, "ScriptName": "redirect.sh", "ScriptMD5": "01", "MetricName": "a.b.c",
       "ReportType": 2, "ScriptTimeout": 5, "DownloadDomainName": ")" +
                              server.Url("/") + R"("},
      {"Frequency": 1, "ScriptName": "direct.sh", "ScriptMD5": "02", "MetricName": "a.b.d",
       "ReportType": 2, "ScriptTimeout": 5, "DownloadDomainName": ")" +
                              setter + R"(&f="}]})";
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why, answers)) << why;
  RunConfig rc;
  rc.heartbeatInterval = 1;
  rc.httpEnabled = true;
  rc.httpPort = port;
  ASSERT_TRUE(run.StartAgent(rc));
  ASSERT_TRUE(WaitLong([&] { return zkOf(port) != "?"; }));
  const std::string zk = zkOf(port);
  // Both downloads were tried and refused: the redirect by the agent's client, the direct call
  // by the agent's own route.
  ASSERT_TRUE(WaitLong([&] {
    const std::string log = ReadAllFiles(run.dir() / "log");
    return log.find("redirect refused") != std::string::npos &&
           log.find("download script direct.sh from " + setter + "&f= failed") !=
               std::string::npos;
  })) << ReadAllFiles(run.dir() / "log");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(zkOf(port), zk);
  EXPECT_NE(zk, "127.0.0.1:1");
}

TEST(HttpPrivilege, ReloadWithoutAnIpKeepsTheResolvedEndpoint) {
  AgentRun run("http_privilege_reload");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why)) << why;
  RunConfig rc;
  rc.ip = "";
  rc.cpu = 1;
  rc.httpEnabled = true;
  rc.httpPort = agent::testsupport::FreeLoopbackPort();
  ASSERT_TRUE(run.StartAgent(rc));
  std::string endpoint;
  ASSERT_TRUE(WaitLong([&] {
    for (const auto& v : run.Updates()) {
      if (!v.Endpoint.empty()) endpoint = v.Endpoint;
    }
    return !endpoint.empty();
  }));
  auto r = HttpTestClient("127.0.0.1", rc.httpPort).Get("/api/reload");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "ok");
  const size_t from = run.Requests().size();
  ASSERT_TRUE(WaitLong([&] { return run.Updates(from).size() >= 3; }));
  for (const auto& v : run.Updates(from)) EXPECT_EQ(v.Endpoint, endpoint) << v.Metric;
}

TEST(HttpPrivilege, UploadsShareOneConnectionAndLogABoundedLine) {
  AgentRun run("http_privilege_uploads");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why)) << why;
  std::smatch m;
  const std::string out = ReadFile(run.dir() / "upstream.out");
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(grpc 127\.0\.0\.1:(\d+))"))) << out;
  const int grpcPort = std::stoi(m[1]);
  RunConfig rc;
  rc.httpEnabled = true;
  rc.httpPort = agent::testsupport::FreeLoopbackPort();
  ASSERT_TRUE(run.StartAgent(rc));
  HttpTestClient api("127.0.0.1", rc.httpPort);
  ASSERT_TRUE(WaitLong([&] { return api.Get("/api/version").has_value(); }));

  // 16 KB bodies, as a busy local program would send them.
  std::string samples;
  for (int i = 0; i < 120; ++i) {
    if (i) samples += ",";
    samples += R"({"Metric":"app.busy.value","Endpoint":"h1","Tags":"i=)" + std::to_string(i) +
               R"(","Value":1,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  }
  const std::string body = R"({"Token":"tok-secret","MetricValues":[)" + samples + "]}";
  ASSERT_GT(body.size(), 12'000u);
  const auto logBytes = [&] { return ReadAllFiles(run.dir() / "log").size(); };
  const size_t before = logBytes();
  int ok = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = api.Post("/api/upload", body, "application/json");
    if (r && r->status == 200) ++ok;
  }
  EXPECT_EQ(ok, 1000);
  EXPECT_LE(timeWaitTo(grpcPort), 10);
  std::this_thread::sleep_for(1s);  // the log writer catches up
  const size_t perUpload = (logBytes() - before) / 1000;
  EXPECT_LE(perUpload, 2048u);
  EXPECT_EQ(ReadAllFiles(run.dir() / "log").find("tok-secret"), std::string::npos);
}

}  // namespace
