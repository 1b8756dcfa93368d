// The self-metrics: the agent's own and the updater's figures, the download address probe over a
// loopback server, the retry counts and the spool volume.
#include "funcs/agent_self.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_root.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "sys/dir_size.h"

namespace agent::funcs {
namespace {

// Flattens the samples into metric and value pairs in their given order, so one comparison covers
// names, figures and order. Items must not be null, as it is dereferenced at once.
std::vector<std::pair<std::string, double>> samples(const Items& items) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : *items) {
    EXPECT_EQ(v.Tags, "");
    out.emplace_back(v.Metric, v.Value);
  }
  return out;
}

TEST(AgentMetrics, OwnFiguresAndTheUpdatersWhenThereIsExactlyOne) {
  testing::FakeRoot fs;
  // The last argument is in pages, so the byte count is divided by the page size: 3 MiB is 768
  // pages of 4096 bytes. The expected figure thus holds on any page size that divides it.
  fs.AddProcess(10, {"agent"}, 'S', 1, 3 * 1048576 / sys::PageSize());  // 3 MiB resident
  fs.AddProcess(20, {"agent-update"}, 'S', 1, 2 * 1048576 / sys::PageSize());
  const sys::ProcReader reader(fs.root());
  ProcessCpuTable table;
  using V = std::vector<std::pair<std::string, double>>;
  // Stands in for the lookup of the updater's process id, which yields either the id as text or an
  // error.
  const auto none = [] { return base::Result<std::string>::Error("process not exist"); };
  // Before the refresher sampled the agent: CPU 0.
  EXPECT_EQ(samples(AgentMetrics(table, reader, 10, none)), (V{{"sys.host.agent.alive", 1},
                                                               {"sys.host.agent.cpu.usage", 0},
                                                               {"sys.host.agent.memory.used", 3}}));
  // 1.25 is exact in binary and comes out below as 1.2, so a tie at the second decimal does not
  // round up here.
  table.addProcessStat(10, 1.25);
  table.addProcessStat(20, 0.5);
  // Process 20 already has a CPU figure in the table, yet an ambiguous lookup must still leave its
  // two samples out.
  const auto two = [] { return base::Result<std::string>::Error("multiple process"); };
  EXPECT_EQ(samples(AgentMetrics(table, reader, 10, two)).size(), 3u);
  const auto one = [] { return base::Result<std::string>("20"); };
  EXPECT_EQ(samples(AgentMetrics(table, reader, 10, one)),
            (V{{"sys.host.agent.alive", 1},
               {"sys.host.agent.cpu.usage", 1.2},
               {"sys.host.agent.memory.used", 3},
               {"sys.host.agentupdate.cpu.usage", 0.5},
               {"sys.host.agentupdate.memory.used", 2}}));
}

TEST(AgentAddrResolution, AnyAnswerIsReachableNoAnswerIsNot) {
  testsupport::ScriptedHttpServer srv;
  srv.Handle("/found", [](testsupport::HttpExchange& x) { x.Respond(200, "ok"); });
  // The sample is 0 when the address answered and 1 when it did not.
  auto value = [](const std::string& url) { return (*AgentAddrResolution(url))[0].Value; };
  EXPECT_EQ(value(srv.Url("/found")), 0);
  EXPECT_EQ(value(srv.Url("/missing")), 0);  // a 404 is an answer
  EXPECT_EQ(value(""), 1);
  EXPECT_EQ(value("http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())), 1);
  EXPECT_EQ(value("file:///etc/hostname"), 1);  // only HTTP counts
  EXPECT_EQ((*AgentAddrResolution(""))[0].Metric, "sys.host.agent.addr.resolution");
}

TEST(AgentRetry, CumulativeCounts) {
  // The two counts differ so that swapped arguments would show.
  EXPECT_EQ(samples(AgentRetry(7, 2)),
            (std::vector<std::pair<std::string, double>>{{"sys.host.agent.retry", 7},
                                                         {"sys.host.agent.gray.retry", 2}}));
}

TEST(FilledDataMetrics, WholeMiBOfTheSpoolAndWhatIsBelowIt) {
  testsupport::TempDir dir("spool with space");
  // The cast gives 4089446 bytes, just under 3.9 MiB; the expected 3 shows that the figure is cut,
  // not rounded to 4.
  std::ofstream(dir / "1700000000") << std::string(static_cast<size_t>(3.9 * 1048576), 'x');
  const auto value = [](const std::filesystem::path& p) {
    return (*FilledDataMetrics(p.string()))[0].Value;
  };
  EXPECT_EQ(value(dir.path()), 3);
  EXPECT_EQ(value(dir / "absent"), 0);
  EXPECT_EQ((*FilledDataMetrics(""))[0].Metric, "sys.host.filled.data.volume");
  // A subdirectory's files count too.
  std::filesystem::create_directories(dir / "gray");
  // The two files now hold about 4.9 MiB, which is again cut, to 4.
  std::ofstream(dir / "gray/1700000060") << std::string(1048576, 'x');
  EXPECT_EQ(value(dir.path()), 4);
}

TEST(FilledDataMetrics, ASpoolPastTheWalksBoundsReportsWhatWasCounted) {
  testsupport::TempDir dir("spool_deep");
  std::filesystem::path deep = dir.path();
  // Counting from 0 through the limit plus 1 makes two levels more than the limit, so the file at
  // the bottom lies out of the walk's reach.
  for (int i = 0; i <= sys::kMaxDirDepth + 1; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "hidden") << std::string(2 * 1048576, 'x');
  std::ofstream(dir / "seen") << std::string(1048576, 'x');
  Items got;
  const std::string logged =
      agent::testing::LoggedBy([&] { got = FilledDataMetrics(dir.path().string()); });
  // Only the top file's 1 MiB is counted; reaching the deep one would give 3.
  EXPECT_EQ((*got)[0].Value, 1);
  EXPECT_NE(logged.find("[funcs][ProcessMetrics] size of " + dir.path().string() +
                        " is partial: the walk stopped at its bounds after"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace agent::funcs
