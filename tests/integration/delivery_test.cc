// The delivery pipeline end to end with real processes on loopback: a ZooKeeper server, the
// development upstream registered under the transfer and heartbeat paths, and the agent with a
// one-second CPU group. Samples arrive; during an outage batches land in spool files; after it
// the spool is resent and removed, and every sample of the outage has arrived.
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "message/metric_value_json.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::define::MetricValue;
using agent::testsupport::ChildProcess;
using agent::testsupport::ReadFile;
using agent::testsupport::TempDir;
using agent::testsupport::WaitUntil;

const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/agent";
const std::string kUpstream = std::string(AGENT_BINARY_DIR) + "/tools/dev_upstream/dev-upstream";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls cond every 50 ms; false after a bound that only keeps a broken run from hanging.
bool waitFor(const std::function<bool()>& cond) { return WaitUntil(cond, 30s, 50ms); }

// One sample as the upstream saw it.
struct Seen {
  MetricValue v;
  bool operator<(const Seen& o) const {
    return std::tie(v.Metric, v.Tags, v.Timestamp) < std::tie(o.v.Metric, o.v.Tags, o.v.Timestamp);
  }
};

// The samples of the Update requests in the upstream's request log from byte offset `from` on.
std::vector<MetricValue> updates(const std::string& log, size_t from = 0,
                                 size_t to = std::string::npos) {
  std::vector<MetricValue> out;
  simdjson::dom::parser parser;
  std::istringstream in(log.substr(from, to == std::string::npos ? std::string::npos : to - from));
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc)) continue;
    std::string_view method;
    if (doc["method"].get_string().get(method) || method != "Update") continue;
    simdjson::dom::array values;
    if (doc["request"]["MetricValues"].get_array().get(values)) continue;
    for (auto e : values) {
      auto v = agent::message::MetricValueFromJson(simdjson::minify(e));
      if (v.ok()) out.push_back(v.value());
    }
  }
  return out;
}

class DeliveryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    agent_.Stop();
    upstream_.Stop();
    zk_.reset();
    if (HasFailure()) dir_.Keep();  // left for a look at the logs
  }

  // Starts a child in dir_ with its output in <name>.out and <name>.err there.
  void start(ChildProcess& child, const std::string& name, const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(
        child.Start(dir_.path(), argv, dir_ / (name + ".out"), dir_ / (name + ".err"), env));
  }

  // Starts the upstream registered under both name-service paths; returns its control port.
  int startUpstream() {
    start(upstream_, "upstream",
          {kUpstream, "--zk", zk_->ConnStr(), "--ns", "/it/transfer", "--ns", "/it/hbs",
           "--requests-out", (dir_ / "requests.jsonl").string(), "--quiet"});
    std::smatch m;
    const std::regex control("control 127\\.0\\.0\\.1:(\\d+)");
    std::string out;
    EXPECT_TRUE(waitFor([&] {
      out = ReadFile(upstream_.out());
      return std::regex_search(out, m, control);
    })) << out
        << ReadFile(upstream_.err());
    return m.empty() ? 0 : std::stoi(m[1]);
  }

  void setFail(int controlPort, bool fail) {
    httplib::Client c("127.0.0.1", controlPort);
    auto r = c.Get(std::string("/set?fail=") + (fail ? "1" : "0"));
    ASSERT_TRUE(r && r->status == 200);
  }

  std::string config() const {
    return R"({
  "ip": "127.0.0.42",
  "zk": ")" +
           zk_->ConnStr() +
           R"(",
  "plugin": {"dir": "./plugin", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/it/hbs", "enabled": false, "interval": 60, "timeout": 2,
                "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/it/transfer", "gray": "", "enabled": true, "interval": 60,
               "timeout": 2, "token": "0000000000"},
  "interval": {"cpu": 1, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "./log", "logprefix": "agent", "logsuffix": ".log", "logsize": 10,
          "logtotalsize": 100, "loglevel": "INFO", "logretention": 3600},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 300},
  "collector": {"ifaceprefix": ["lo"]},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 200, "frequency": 1, "queuelen": 5000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 3600,
             "datadir": "./spool", "datadirgray": "./spool-gray"}
})";
  }

  std::vector<fs::path> spoolFiles() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir_ / "spool")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "spool")) out.push_back(e.path());
    return out;
  }

  TempDir dir_{"agent_delivery"};
  std::unique_ptr<agent::testsupport::ZkServer> zk_;
  ChildProcess upstream_, agent_;
};

TEST_F(DeliveryEndToEnd, SamplesArriveAndAnOutageIsSpooledAndResent) {
  auto zk = agent::testsupport::ZkServer::Start();
  ASSERT_TRUE(zk.ok()) << zk.error();
  zk_ = std::move(zk).value();
  const int control = startUpstream();
  ASSERT_GT(control, 0);
  std::ofstream(dir_ / "cfg.json") << config();
  // Random delivery pauses in units of 20 ms instead of seconds keep the run short.
  start(agent_, "agent", {kAgent, "-c", "cfg.json"}, {"AGENT_DELIVERY_PAUSE_UNIT_MS=20"});
  const fs::path requests = dir_ / "requests.jsonl";

  // CPU samples arrive, stamped by the agent.
  ASSERT_TRUE(waitFor([&] { return updates(ReadFile(requests)).size() >= 200; }))
      << ReadFile(agent_.out()) << ReadFile(agent_.err());
  size_t perPass = 0;
  {
    std::map<int64_t, size_t> byTime;
    for (const auto& v : updates(ReadFile(requests))) {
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
    for (const auto& e : fs::directory_iterator(dir_ / "log")) logs += ReadFile(e.path());
    EXPECT_NE(logs.find("[WARN][cache][delivery] AGENT_DELIVERY_PAUSE_UNIT_MS=\"20\" is set: "
                        "delivery pauses count in units of 20 ms instead of seconds"),
              std::string::npos)
        << logs;
  }

  // Outage: batches fail three times and land in the spool in the line format.
  const size_t failFrom = ReadFile(requests).size();
  const int64_t failAt = nowUnix();
  setFail(control, true);
  std::map<fs::path, std::string> spooled;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& f : spoolFiles()) spooled[f] = ReadFile(f);
    size_t lines = 0;
    for (const auto& [f, text] : spooled) lines += std::count(text.begin(), text.end(), '\n');
    return lines >= 3 * perPass && nowUnix() >= failAt + 4;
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
  const size_t recoverFrom = ReadFile(requests).size();
  const int64_t recoverAt = nowUnix();
  setFail(control, false);
  ASSERT_TRUE(waitFor([&] { return spoolFiles().empty(); })) << ReadFile(agent_.out());
  std::this_thread::sleep_for(2s);  // batches that were between retries
  agent_.Stop();

  // Every sample of the outage arrived: what was spooled, and every series of each pass.
  const std::string log = ReadFile(requests);
  std::set<Seen> delivered;
  for (const auto& v : updates(log, 0, failFrom)) delivered.insert({v});
  for (const auto& v : updates(log, recoverFrom)) delivered.insert({v});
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
