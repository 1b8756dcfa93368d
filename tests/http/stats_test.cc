// The statistics page: its groups and keys in order, the delivery arithmetic of the "data"
// group, and the agent-process readers over a small /proc tree.
#include "http/stats.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "grpc/counters.h"
#include "http/counters.h"
#include "http/rfc3339.h"
#include "http/self_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::http {
namespace {

namespace fs = std::filesystem;

std::string k(const std::string& name) { return name + kStatsLabels; }

// A /proc tree for pid 4242: booted at 1700000000, started 100 s later, 50 CPU seconds used,
// 3 MiB resident, three threads.
class ProcTree {
 public:
  ProcTree() {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long pages = 3 * 1048576 / sysconf(_SC_PAGESIZE);
    fs::create_directories(dir_ / "proc/4242/task/4242");
    fs::create_directories(dir_ / "proc/4242/task/4243");
    fs::create_directories(dir_ / "proc/4242/task/4250");
    std::ofstream(dir_ / "proc/stat") << "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\n";
    std::ofstream(dir_ / "proc/4242/stat")
        << "4242 (agent) S 1 4242 4242 0 -1 4194560 100 0 0 0 " << 30 * ticks << " " << 20 * ticks
        << " 0 0 20 0 3 0 " << 100 * ticks << " 1000000 " << pages
        << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  }
  std::string root() const { return dir_.path().string(); }

 private:
  testsupport::TempDir dir_{"stats_proc"};
};

struct Sources {
  cron::CollectCounters collect;
  cache::DeliveryCounters delivery;
  plugins::Stats plugins;
  grpc::GrpcCache transferCache, hbsCache;
  ProcTree tree;
  base::SimClock clock{base::SimClock::TimePoint(std::chrono::seconds(1'700'000'200))};
  StatsSources src() {
    StatsSources s;
    s.collect = &collect;
    s.delivery = &delivery;
    s.plugins = &plugins;
    s.transferCache = &transferCache;
    s.hbsCache = &hbsCache;
    s.root = base::Root(tree.root());
    s.pid = 4242;
    s.clock = &clock;
    return s;
  }
};

TEST(Stats, GroupsAndKeysInOrderRightAfterStart) {
  Sources s;
  grpc::TransferSuccessNum = 0;
  const std::string json = StatsJson(setStatsRuntime(s.src()));

  simdjson::dom::parser parser;
  simdjson::dom::object root = parser.parse(json).get_object().value();
  std::vector<std::string> groups;
  for (auto g : root) groups.emplace_back(g.key);
  EXPECT_EQ(groups, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc",
                                              "thirdpart", "transfer", "transferconninfo"}));
  // Keys ascend within each group; every key carries the label suffix.
  size_t keys = 0;
  for (auto g : root) {
    std::string prev;
    simdjson::dom::object lines = g.value.get_object().value();
    for (auto line : lines) {
      const std::string key(line.key);
      EXPECT_LT(prev, key);
      EXPECT_TRUE(key.ends_with(kStatsLabels)) << key;
      prev = key;
      ++keys;
    }
  }
  EXPECT_EQ(keys, 3u + 3u + 3u + 3u + 7u + 10u + 2u + 5u);

  EXPECT_EQ(root["proc"][k("tolvik3.collect.LastUploadTime")].get_int64().value(), 0);
  EXPECT_EQ(simdjson::minify(root["plugin"][k("tolvik3.collect.plugin.current.latency")]), "{}");
  EXPECT_EQ(simdjson::minify(root["plugin"][k("tolvik3.collect.plugin.max.latency")]), "{}");
  EXPECT_EQ(simdjson::minify(root["plugin"][k("tolvik3.collect.plugin.failed.num")]), "{}");
  EXPECT_EQ(simdjson::minify(
                root["transferconninfo"][k("tolvik3.current.grpc.transfer.connections.num")]),
            "{}");
}

TEST(Stats, DataGroupTotalsAndNeverNegativeFailures) {
  const struct {
    int64_t builtIn, plugin, delivered;
    double failed;
  } cases[] = {{120, 30, 100, 50}, {120, 30, 160, 10}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    Sources s;
    s.collect.BuiltInProcessNum = c.builtIn;
    s.plugins.AddProcessed(c.plugin);
    grpc::TransferSuccessNum = c.delivered;
    auto stats = setStatsRuntime(s.src());
    auto& data = stats["data"];
    EXPECT_EQ(data[k("tolvik3.collect.total.data")], std::to_string(c.builtIn + c.plugin));
    EXPECT_EQ(data[k("tolvik3.collect.success.data")], std::to_string(c.delivered));
    EXPECT_EQ(std::stod(data[k("tolvik3.collect.failed.data")]), c.failed);
    EXPECT_EQ(data[k("tolvik3.collect.plugin.data")], std::to_string(c.plugin));
  }
  grpc::TransferSuccessNum = 0;
}

TEST(Stats, CountersLandUnderTheirKeys) {
  Sources s;
  s.collect.BuiltInCurrentLatency = 12;
  s.collect.BuiltInMaxLatency = 40;
  s.collect.LastUploadTime = 1700000123;
  s.delivery.TransferRetryNum = 3;
  s.delivery.TransferGrayRetryNum = 4;
  s.delivery.UnmarshalFailedNum = 5;
  s.plugins.RecordLatency("a.sh", 7);
  s.plugins.CountFailure("a.sh");
  ThirdPartFailedNum = 6;
  ThirdPartGrayFailedNum = 8;
  auto stats = setStatsRuntime(s.src());
  EXPECT_EQ(stats["buildin"][k("tolvik3.collect.build.current.latency")], "12");
  EXPECT_EQ(stats["buildin"][k("tolvik3.collect.build.max.latency")], "40");
  EXPECT_EQ(stats["proc"][k("tolvik3.collect.LastUploadTime")], "1700000123");
  EXPECT_EQ(stats["data"][k("tolvik3.retry.request")], "3");
  EXPECT_EQ(stats["data"][k("tolvik3.gray.retry.request")], "4");
  EXPECT_EQ(stats["data"][k("tolvik3.fill.point.unmarshall.failed.nums")], "5");
  EXPECT_EQ(stats["plugin"][k("tolvik3.collect.plugin.current.latency")], R"({"a.sh":7})");
  EXPECT_EQ(stats["plugin"][k("tolvik3.collect.plugin.failed.num")], R"({"a.sh":1})");
  EXPECT_EQ(stats["thirdpart"][k("tolvik3.thirdpart.failed.req")], "6");
  EXPECT_EQ(stats["thirdpart"][k("tolvik3.thirdpart.gray.failed.req")], "8");
  ThirdPartFailedNum = 0;
  ThirdPartGrayFailedNum = 0;
}

TEST(Stats, AgentProcessLines) {
  Sources s;
  auto stats = setStatsRuntime(s.src());
  auto& proc = stats["proc"];
  EXPECT_EQ(proc[k("tolvik3.collect.memUsage(m)")], "3");
  // 50 CPU seconds over the 100 s since start.
  EXPECT_EQ(proc[k("tolvik3.collect.cpuPercent")], "50");
  EXPECT_EQ(proc[k("tolvik3.collect.threadNum")], "3");
  EXPECT_EQ(
      proc[k("tolvik3.collect.startTime")],
      "\"" +
          Rfc3339Local(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100))) +
          "\"");

  // At the start instant the share is 0, not a division by zero.
  base::SimClock atStart{base::SimClock::TimePoint(std::chrono::seconds(1'700'000'100))};
  EXPECT_EQ(GetCPUPercent(sys::ProcReader(base::Root(s.tree.root())), 4242, atStart).value(), 0.0);

  // A process that cannot be read leaves its lines out and the rest in place.
  StatsSources gone = s.src();
  gone.pid = 99999;
  auto partial = setStatsRuntime(gone);
  EXPECT_EQ(partial["proc"].size(), 1u);
  EXPECT_TRUE(partial["proc"].count(k("tolvik3.collect.LastUploadTime")));
}

TEST(Stats, TwoDecimalRounding) {
  EXPECT_EQ(RoundTwoDecimals(12.345678), 12.35);
  EXPECT_EQ(RoundTwoDecimals(0.004), 0.0);
  EXPECT_EQ(RoundTwoDecimals(33.333333), 33.33);
}

}  // namespace
}  // namespace agent::http
