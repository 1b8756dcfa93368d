// The development upstream as agents meet it: found through ZooKeeper, receiving the agent's
// calls, answering from its file and changing behaviour through its control port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "grpc/heartbeat.h"
#include "grpc/transfer.h"
#include "support/files.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"
#include "test_env.h"

namespace agent::grpc {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// dev-upstream as a child process; reads its two start lines.
class DevUpstream {
 public:
  // Forks and execs the program with its stdout on the pipe, then blocks until two lines have been
  // read from it, so a finished object already holds the addresses the child announced.
  explicit DevUpstream(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // These are plain pointers into bin and args, so neither may be resized or destroyed before
      // execv has taken over.
      std::vector<char*> argv;
      std::string bin = std::string(AGENT_BINARY_DIR) + "/tools/dev_upstream/dev-upstream";
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      // The null entry ends the list for execv. As execv returns only on failure, the _exit after
      // it ends the forked copy at once, without running exit handlers or flushing stdio buffers
      // inherited from the test process.
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that dies before printing gives end of file
    // here, so both fields come out empty and the reads do not hang.
    out_ = ::fdopen(out[0], "r");
    // Each field() call consumes one line, so this order has to match the order of printing.
    // Swapped, both prefixes would mismatch and both strings would be empty.
    grpc_ = field("grpc ");
    control_ = field("control ");
  }
  // Waits for the child after the signal so that no process outlives the test. The stream is
  // closed last, which keeps a reader on the pipe if the child still prints while stopping.
  ~DevUpstream() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (out_) std::fclose(out_);
  }
  const std::string& grpc() const { return grpc_; }
  // GET on the control port; the body.
  std::string Control(const std::string& target) {
    auto colon = control_.rfind(':');
    testsupport::HttpTestClient c(control_.substr(0, colon), std::stoi(control_.substr(colon + 1)));
    auto res = c.Get(target);
    // The status code comes before the body, so a caller can check the first three characters or
    // search the rest.
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

 private:
  std::string field(const std::string& prefix) {
    char line[512];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return "";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : "";
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string grpc_, control_;
};

// The stages share one child and its running totals, so adding, removing or reordering an upload
// changes the numbers expected from /stats at the end.
TEST(DevUpstreamTest, ServesTheAgentAsItsUpstream) {
  auto zk = testsupport::ZkServer::Start();
  ASSERT_TRUE(zk.ok()) << zk.error();
  testsupport::TempDir dir("dev_upstream_test");
  ASSERT_FALSE(dir.path().empty());
  fs::path answers = dir / "answers.json", requests = dir / "requests.jsonl";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child starts.
  std::ofstream(answers)
      << R"({"MonitorItems":[{"Id":1,"ScriptName":"check.sh"}],"MonitorPorts":[22],
                              "KlogConfs":[{"Id":3,"Name":"oom","Content":"Out of memory"}]})";

  DevUpstream up({"--zk", (*zk)->ConnStr(), "--ns", "/monitor/transfer", "--ns", "/monitor/hbs",
                  "--answers", answers.string(), "--requests-out", requests.string(), "--quiet"});
  ASSERT_NE(up.grpc(), "");

  // Has to come before the fetches, because it empties the name lists they fill.
  testing::ResetAll();
  auto& names = nameservice::Names();
  ASSERT_TRUE(
      names.FetchZkListName((*zk)->ConnStr(), nameservice::kTransferNs, "/monitor/transfer").ok());
  ASSERT_TRUE(
      names.FetchZkListName((*zk)->ConnStr(), nameservice::kHeartbeatNs, "/monitor/hbs").ok());
  auto found = names.GetName(nameservice::kTransferNs);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->first + ":" + std::to_string(found->second), up.grpc());

  std::vector<define::MetricValue> batch{{"cpu.idle", "h", "", 1, 1, "gauge", 60},
                                         {"cpu.busy", "h", "", 2, 1, "gauge", 60}};
  ASSERT_TRUE(Update(batch, 0).ok());
  auto plugins = MinePlugins("127.0.0.9");
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "check.sh");
  EXPECT_EQ(plugins->monitorports(0), 22u);
  auto klog = MineKernelLogKeywords("127.0.0.9");
  ASSERT_TRUE(klog.ok());
  EXPECT_EQ(klog->klogconfs(0).name(), "oom");

  // The answers file is reread when it changes.
  std::ofstream(answers) << R"({"MonitorItems":[{"Id":2,"ScriptName":"disk.sh"}]})";
  plugins = MinePlugins("127.0.0.9");
  ASSERT_TRUE(plugins.ok());
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "disk.sh");

  // Told to fail, then to refuse every point.
  EXPECT_EQ(up.Control("/set?fail=1").substr(0, 3), "200");
  SendOutcome o;
  // The second Update call, with the same two samples. It fails, yet still adds to the totals of
  // calls and samples.
  auto st = Update(batch, 0, &o);
  EXPECT_NE(st.message().find("UNAVAILABLE"), std::string::npos) << st.message();
  EXPECT_EQ(o, SendOutcome::kTransient);
  // Failing is switched off in the same request, so the next upload gets a reply with a RetCode to
  // look at.
  EXPECT_EQ(up.Control("/set?fail=0&invalid=5").substr(0, 3), "200");
  ::tolvik3::TransferRequest req;
  // Differs from the agent's own token, so the last two checks cover both kinds of token.
  req.set_token("4440004444");
  req.add_metricvalues()->set_metric("app.qps");
  auto r = ThirdPartUpload(req, 0);
  EXPECT_EQ(std::get<int64_t>(r.result["RetCode"]), 110109);
  EXPECT_EQ(up.Control("/set?bogus=1").substr(0, 3), "400");

  // Three Update calls with five samples; the failed call's two are not counted as accepted.
  std::string stats = up.Control("/stats");
  // The samples are 2 + 2 + 1 = 5. Of these, 2 + 1 = 3 count as accepted, including the point that
  // was answered with an error RetCode.
  EXPECT_NE(stats.find(R"("Update":3},"samples":5,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("accepted":{"KernelLogConf":0,"MonitorItems":0,"Update":3})"),
            std::string::npos)
      << stats;
  // The child is still running here, so the check relies on requests being written out as they
  // arrive, not at exit.
  std::string lines = ReadFile(requests);
  EXPECT_NE(lines.find(R"("method":"Update")"), std::string::npos);
  EXPECT_NE(lines.find(R"("Metric":"cpu.busy")"), std::string::npos);
  EXPECT_NE(lines.find(R"("token_set":true)"), std::string::npos);
  EXPECT_EQ(lines.find(testing::kToken), std::string::npos);  // tokens are not stored
  EXPECT_EQ(lines.find("4440004444"), std::string::npos);
}

}  // namespace
}  // namespace agent::grpc
