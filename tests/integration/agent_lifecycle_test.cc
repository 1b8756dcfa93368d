// Runs the agent binary on a configuration in a temporary directory: start-up, SIGTERM and the
// crash log, and the exit status of a refused configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testsupport::ChildProcess;
using agent::testsupport::FreeLoopbackPort;
using agent::testsupport::ReadFile;
using agent::testsupport::SplitLines;
using agent::testsupport::TempDir;
using agent::testsupport::WaitUntil;

const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/agent";

// Gives the local date as eight digits, the form the tests expect between prefix and index in a
// log file name; with the terminating zero it takes nine of the 16 bytes.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// A configuration safe to run anywhere: loopback only, no self-limits, no HTTP listener, no
// collection, ZooKeeper on a closed loopback port.
std::string safeConfig(const std::string& logPrefix = "agent") {
  // Both arguments are spliced into the JSON unescaped, so logPrefix must not hold a quote or
  // backslash. The relative paths (./log, ./spool) land in the test's temporary directory because
  // the agent is started there.
  return R"({
  "ip": "127.0.0.1",
  "zk": "127.0.0.1:)" +
         std::to_string(FreeLoopbackPort()) + R"(",
  "plugin": {"dir": "./plugin", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/test/heartbeat", "enabled": false, "interval": 60,
                "timeout": 1, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/test/transfer", "gray": "", "enabled": false,
               "interval": 60, "timeout": 1, "token": ""},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "./log", "logprefix": ")" +
         logPrefix + R"(", "logsuffix": ".log",
          "logsize": 10, "logtotalsize": 100, "loglevel": "DEBUG", "logretention": 3600},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 300},
  "collector": {"ifaceprefix": ["lo"]},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 100, "frequency": 10, "queuelen": 1000},
  "resend": {"enabled": false, "splittime": 3600, "retentiontime": 3600,
             "datadir": "./spool", "datadirgray": "./spool-gray"}
})";
}

// Each test gets a fresh directory and one child slot. The usual order is writeConfig, start or
// run, then checks on the exit status and on the files the agent left in the directory.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Runs even when an ASSERT has left the test early, so an agent that was never signalled does
  // not outlive its test.
  void TearDown() override { agent_.Kill(); }

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the agent is started on it.
  void writeConfig(const std::string& text) { std::ofstream(dir_ / "cfg.json") << text; }

  // Starts the agent in dir_ with standard output and error in files there.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(agent_.Start(dir_.path(), argv, dir_ / "stdout", dir_ / "stderr"));
  }

  // Polls until the agent's standard output holds text; false when it exits or takes too long
  // (a generous bound that only keeps a broken start-up from hanging the suite).
  bool waitForOutput(const std::string& text) {
    bool found = false;
    WaitUntil(
        [&] {
          found = ReadFile(dir_ / "stdout").find(text) != std::string::npos;
          return found || agent_.Ended();
        },
        90s, 20ms);
    // The result of WaitUntil would not do here: its condition also turns true when the agent ends
    // without having printed the text.
    return found;
  }

  // Waits for the agent to end and returns its wait status.
  int wait() { return agent_.Wait(); }

  // Runs the agent to its end.
  int run(const std::vector<std::string>& args) {
    start(args);
    return wait();
  }

  TempDir dir_{"agent_lifecycle"};
  ChildProcess agent_;
};

TEST_F(AgentProcess, StopsCleanlyOnSigtermWithTheStopLinesInFatalLog) {
  writeConfig(safeConfig());
  // The date is taken before the start and again after the end, so a run that crosses midnight
  // still finds its log under one of the two names.
  const std::string dayBefore = today();
  start({"-c", "cfg.json"});
  // The signal must wait for this line; sent earlier, it would exercise the start-up path that the
  // next test covers.
  ASSERT_TRUE(waitForOutput("[main] start agent success\n"))
      << ReadFile(dir_ / "stdout") << ReadFile(dir_ / "stderr");
  ASSERT_TRUE(agent_.Signal(SIGTERM));
  const int status = wait();
  const std::string dayAfter = today();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_NE(ReadFile(dir_ / "stderr")
                .find("[INFO][config][LoadConfig] read config file: "
                      "cfg.json success"),
            std::string::npos);

  const auto fatal = SplitLines(ReadFile(dir_ / "log" / "fatal.log"));
  // Three lines are the least possible: the start time, the begin of the stop and its end. The
  // check also keeps the size() - 2 index below in range.
  ASSERT_GE(fatal.size(), 3u) << ReadFile(dir_ / "log" / "fatal.log");
  EXPECT_EQ(fatal.front().rfind("agent start time: ", 0), 0u) << fatal.front();
  // Date, time, then a source file name and line number, as in "main.cc:12: ". regex_match must
  // cover the whole line, so extra text after the message fails too.
  const std::string prefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: )";
  EXPECT_TRUE(std::regex_match(fatal[fatal.size() - 2],
                               std::regex(prefix + R"(\[main\] stop begin\.Signal: terminated)")))
      << fatal[fatal.size() - 2];
  EXPECT_TRUE(std::regex_match(fatal.back(), std::regex(prefix + R"(\[main\] stopping agent ok)")))
      << fatal.back();

  // The framework log is named prefix, date, index 0, suffix, and got the stop line before exit.
  const fs::path logA = dir_ / "log" / ("agent" + dayBefore + "0.log");
  const fs::path logB = dir_ / "log" / ("agent" + dayAfter + "0.log");
  const fs::path log = fs::exists(logA) ? logA : logB;
  ASSERT_TRUE(fs::exists(log)) << "no " << logA;
  const std::string logText = ReadFile(log);
  EXPECT_NE(logText.find("[INFO][main] start agent success"), std::string::npos) << logText;
  EXPECT_NE(logText.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos)
      << logText;
}

TEST_F(AgentProcess, StopSignalDuringStartUpEndsTheAgentAtOnce) {
  // No ip: start-up waits for the unreachable ZooKeeper (name service, then the address).
  std::string cfg = safeConfig();
  cfg.replace(cfg.find(R"("ip": "127.0.0.1")"), 17, R"("ip": "")");
  writeConfig(cfg);
  start({"-c", "cfg.json"});
  const fs::path log = dir_ / "log" / ("agent" + today() + "0.log");
  // Reaching this line proves that the logger is up, which the check of the stop line in the log
  // at the end relies on.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(log).find("[main] logger init succeed") != std::string::npos; }, 30s,
      10ms));
  std::this_thread::sleep_for(200ms);  // well into the wait for ZooKeeper
  ASSERT_TRUE(agent_.Signal(SIGTERM));
  // Ended fills in the wait status itself, so this test has no need of wait(), which has no time
  // limit here.
  int status = 0;
  // Waiting out the ZooKeeper session alone would take ten seconds.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Ended(&status); }, 3s, 10ms));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The stop lines are looked for on standard error here, whereas the test of a completed start-up
  // finds them in fatal.log.
  const std::string err = ReadFile(dir_ / "stderr");
  EXPECT_NE(err.find("[main] stop begin.Signal: terminated"), std::string::npos) << err;
  EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
  // Confirms that the signal really arrived before start-up was over; without this the test could
  // pass on an ordinary stop.
  EXPECT_EQ(ReadFile(dir_ / "stdout").find("start agent success"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("[INFO][main] stop agent.Signal: terminated"), std::string::npos)
      << ReadFile(log);
}

TEST_F(AgentProcess, RefusedConfigurationEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::string message;
  };
  // Messages are matched as substrings, so an entry may stop where the parser's own wording
  // begins. 3000000000 is above 2147483647, the largest signed 32-bit value, and the error has to
  // name the full key, limit.memory.
  const std::vector<Case> cases = {
      {"broken json", R"({"ip": "127.0.0.1",)",
       "[ERROR][config][LoadConfig] parse config file: cfg.json fail: "},
      {"wrong type", R"({"limit": {"memory": 3000000000}})",
       "[ERROR][config][LoadConfig] parse config file: cfg.json fail: key limit.memory"},
      {"prefix not agent", safeConfig("agent_x"),
       "[ERROR][config][LoadConfig] config file: cfg.json invalid: log.logprefix must be "
       "\"agent\", found \"agent_x\""},
      {"missing file", "",
       "[ERROR][config][LoadConfig] config file: cfg.json is not existent. maybe you need `mv "
       "cfg.example.json cfg.json`"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the file of the previous case, since the "missing file" case writes none. On the
    // first pass there is nothing to remove, which fs::remove reports by returning false, not by
    // an error.
    fs::remove(dir_ / "cfg.json");
    if (!tc.config.empty()) writeConfig(tc.config);
    // run() waits for the end of the process, so the one agent_ object can be started again for
    // the next case.
    const int status = run({"-c", "cfg.json"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadFile(dir_ / "stderr");
    EXPECT_TRUE(
        std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: )")))
        << err;
    EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    // The directory is shared by all cases, so a fatal.log created by one of them would also fail
    // those after it.
    EXPECT_FALSE(fs::exists(dir_ / "log" / "fatal.log"));
  }
}

TEST_F(AgentProcess, VersionWinsOverEveryOtherFlag) {
  // No configuration is written and absent.json does not exist, so status 0 shows that -v is acted
  // on before the file is needed. The exact comparisons below also rule out any further output.
  const int status = run({"-u", "-d", "x", "-c", "absent.json", "-v"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir_ / "stdout"), "2.4.2\n");
  EXPECT_EQ(ReadFile(dir_ / "stderr"), "");
}

TEST_F(AgentProcess, UnknownFlagPrintsUsageWithStatusTwo) {
  const int status = run({"-c", "cfg.json", "--nope"});
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 tells a usage error from a refused configuration, which ends with 1; cfg.json does
  // not exist here either.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string err = ReadFile(dir_ / "stderr");
  // The message shows the flag with one dash although it was passed with two.
  EXPECT_NE(err.find("flag provided but not defined: -nope"), std::string::npos) << err;
  EXPECT_NE(err.find("configuration file, json format (default \""), std::string::npos) << err;
}

}  // namespace
