// The delivery pipeline end to end with real processes on loopback: a ZooKeeper server, the
// development upstream registered under the transfer and heartbeat paths, and the agent with a
// one-second CPU group. Samples arrive; during an outage batches land in spool files; after it
// the spool is resent and removed, and every sample of the outage has arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent_run.h"
#include "message/metric_value_json.h"
#include "support/files.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::define::MetricValue;
using agent::testsupport::NowUnix;
using agent::testsupport::ReadFile;
using agent::testsupport::WaitLong;

// One sample as the upstream saw it.
struct Seen {
  MetricValue v;
  bool operator<(const Seen& o) const {
    return std::tie(v.Metric, v.Tags, v.Timestamp) < std::tie(o.v.Metric, o.v.Tags, o.v.Timestamp);
  }
};

class DeliveryEndToEnd : public ::testing::Test {
 protected:
  std::vector<fs::path> spoolFiles() const {
    std::vector<fs::path> out;
    if (!fs::exists(run_.dir() / "spool")) return out;
    for (const auto& e : fs::directory_iterator(run_.dir() / "spool")) out.push_back(e.path());
    return out;
  }

  agent::testsupport::AgentRun run_{"agent_delivery"};
};

TEST_F(DeliveryEndToEnd, SamplesArriveAndAnOutageIsSpooledAndResent) {
  std::string why;
  ASSERT_TRUE(run_.StartUpstream(&why)) << why;
  agent::testsupport::RunConfig rc;
  rc.cpu = 1;
  // Random delivery pauses in units of 20 ms instead of seconds keep the run short.
  ASSERT_TRUE(run_.StartAgent(rc, {"AGENT_DELIVERY_PAUSE_UNIT_MS=20"}));
  auto& agent_ = run_.agent();

  // CPU samples arrive, stamped by the agent.
  ASSERT_TRUE(WaitLong([&] { return run_.Updates().size() >= 200; }))
      << ReadFile(agent_.out()) << ReadFile(agent_.err());
  size_t perPass = 0;
  {
    std::map<int64_t, size_t> byTime;
    for (const auto& v : run_.Updates()) {
      EXPECT_EQ(v.Endpoint, "127.0.0.42");
      EXPECT_EQ(v.Frequency, 1);
      EXPECT_EQ(v.MetricType, "gauge");
      EXPECT_EQ(v.Metric.rfind("sys.host.cpu.", 0), 0u) << v.Metric;
      if (v.Metric.find("higher") == std::string::npos) {
        EXPECT_EQ(v.Tags.rfind("cpu=cpu", 0), 0u) << v.Tags;
      }
      perPass = std::max(perPass, ++byTime[v.Timestamp]);
    }
  }
  ASSERT_GE(perPass, 24u);  // at least "cpu" and cpu0, ten each, and the four counts
  // A fleet must never run with shortened pauses unnoticed: the log says so at start.
  {
    std::string logs;
    for (const auto& e : fs::directory_iterator(run_.dir() / "log")) logs += ReadFile(e.path());
    EXPECT_NE(logs.find("[WARN][cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"20\" is set: "
                        "delivery pauses count in units of 20 ms instead of seconds"),
              std::string::npos)
        << logs;
  }

  // Outage: batches fail three times and land in the spool in the line format.
  const size_t failFrom = run_.Requests().size();
  const int64_t failAt = NowUnix();
  ASSERT_TRUE(run_.SetFail(true));
  std::map<fs::path, std::string> spooled;
  ASSERT_TRUE(WaitLong([&] {
    for (const auto& f : spoolFiles()) spooled[f] = ReadFile(f);
    size_t lines = 0;
    for (const auto& [f, text] : spooled) lines += std::count(text.begin(), text.end(), '\n');
    return lines >= 3 * perPass && NowUnix() >= failAt + 4;
  })) << ReadFile(agent_.out());
  const std::regex line(
      R"(\{"Metric":"sys\.host\.cpu\.[a-z0-9.]+","Endpoint":"127\.0\.0\.42",("Tags":"cpu=cpu\d*",)?)"
      R"(("Value":[-0-9.e+]+,)?"Timestamp":\d{10},"MetricType":"gauge","Frequency":1\})");
  std::set<Seen> inSpool;
  for (const auto& [f, text] : spooled) {
    EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex(R"(\d{10})"))) << f;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      auto v = agent::message::MetricValueFromJson(l);
      ASSERT_TRUE(v.ok()) << l;
      std::string again;
      ASSERT_TRUE(agent::message::AppendMetricValueJson(again, v.value()).ok());
      EXPECT_EQ(again, l);
      inSpool.insert({v.value()});
    }
  }

  // Recovery: the spool is resent and its files removed.
  const size_t recoverFrom = run_.Requests().size();
  const int64_t recoverAt = NowUnix();
  ASSERT_TRUE(run_.SetFail(false));
  ASSERT_TRUE(WaitLong([&] { return spoolFiles().empty(); })) << ReadFile(agent_.out());
  std::this_thread::sleep_for(2s);  // batches that were between retries
  agent_.Stop();

  // Every sample of the outage arrived: what was spooled, and every series of each pass.
  std::set<Seen> delivered;
  for (const auto& v : run_.Updates(0, failFrom)) delivered.insert({v});
  for (const auto& v : run_.Updates(recoverFrom)) delivered.insert({v});
  for (const auto& s : inSpool) {
    EXPECT_TRUE(delivered.count(s)) << s.v.Metric << " " << s.v.Tags << " " << s.v.Timestamp;
  }
  std::map<int64_t, size_t> perTime;
  for (const auto& s : delivered) ++perTime[s.v.Timestamp];
  size_t outagePasses = 0;
  for (const auto& [t, n] : perTime) {
    if (t <= failAt || t >= recoverAt) continue;
    ++outagePasses;
    EXPECT_EQ(n, perPass) << "pass at " << t;
  }
  EXPECT_GE(outagePasses, 3u);
}

}  // namespace
