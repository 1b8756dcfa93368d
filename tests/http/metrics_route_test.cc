// "/api/metrics" as monitoring meets it: promtool accepts the text, and a real Prometheus server
// started on loopback scrapes the host listener and answers queries over what it scraped.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api_fixture.h"
#include "metrics/gauges.h"
#include "support/files.h"
#include "support/wait.h"

namespace agent::http::testing {
namespace {

// promtool check metrics over text: exit status and output.
std::pair<int, std::string> promtool(const testsupport::TempDir& dir, const std::string& text) {
  const auto path = dir / "metrics.txt";
  // The stream is a temporary, closed and flushed at the end of this statement, so promtool finds
  // the complete text. A file is used because popen's pipe runs one way and is needed for the
  // output.
  std::ofstream(path) << text;
  FILE* p = popen(("promtool check metrics < " + path.string() + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  const int rc = p ? pclose(p) : -1;
  // A status of -1 from a failed popen does not count as a normal exit, so it gives -1, as does
  // death by a signal.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

TEST_F(ApiTest, MetricsAcceptedByPromtoolAndScrapedByPrometheus) {
  ASSERT_TRUE(metrics::RegisterAgentGauges().ok());
  // 1.25 and 37.5 have exact binary forms, so they can be matched as text in the page and in the
  // query results.
  metrics::AgentGauges().loadavg_1min.Set(1.25);
  metrics::AgentGauges().cpu_usage.WithLabels({"cpu0"}).Set(37.5);
  Serve();
  auto r = Host().Get("/api/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r->body.find("sys_host_loadavg1min 1.25\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("process_start_time_seconds "), std::string::npos);

  // Declared before prom and therefore destroyed after it, so the server's data directory outlives
  // the server.
  testsupport::TempDir dir("prometheus");
  auto [rc, out] = promtool(dir, r->body);
  EXPECT_EQ(rc, 0) << out;

  const int webPort = FreePort();
  // Scraping every second gives many tries within the 60 seconds waited below.
  std::ofstream(dir / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: agent\n    metrics_path: /api/metrics\n"
      << "    static_configs:\n      - targets: ['127.0.0.2:" << port_ << "']\n";
  testsupport::ChildProcess prom;
  ASSERT_TRUE(
      prom.Start(dir.path(),
                 {"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                  "--storage.tsdb.path=" + (dir / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                 dir / "prom.out", dir / "prom.err"));
  ApiClient api("127.0.0.1", webPort);
  // Any failure gives an empty string, so while the server is still starting the wait just tries
  // again.
  auto query = [&](const std::string& q) -> std::string {
    auto res = api.Get("/api/v1/query?query=" + PercentEncode(q));
    return res && res->status == 200 ? res->body : "";
  };
  std::string up, load, cpu;
  const bool scraped = testsupport::WaitUntil(
      [&] {
        // All three must hold in the same round. Prometheus returns a sample as a time and a
        // quoted value, hence the closing brackets in the patterns; up is 1 after a successful
        // scrape.
        up = query(R"(up{job="agent"})");
        load = query("sys_host_loadavg1min");
        cpu = query(R"(sys_host_cpu_usage{cpu="cpu0"})");
        return up.find(R"("1"])") != std::string::npos &&
               load.find(R"("1.25"])") != std::string::npos &&
               cpu.find(R"("37.5"])") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250));
  EXPECT_TRUE(scraped) << "up: " << up << "\nload: " << load << "\ncpu: " << cpu << "\n"
                       << testsupport::ReadFile(dir / "prom.err").substr(0, 4000);
  prom.Stop();
}

}  // namespace
}  // namespace agent::http::testing
