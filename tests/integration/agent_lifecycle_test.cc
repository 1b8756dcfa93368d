// Runs the agent binary on a configuration in a temporary directory: start-up, SIGTERM and the
// crash log, and the exit status of a refused configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/agent";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
  return R"({
  "ip": "127.0.0.1",
  "zk": "127.0.0.1:)" +
         std::to_string(closedPort()) + R"(",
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

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent_lifecycle_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void writeConfig(const std::string& text) { std::ofstream(dir_ / "cfg.json") << text; }

  // Starts the agent in dir_ with standard output and error in files there.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string dir = dir_.string(), out = (dir_ / "stdout").string(),
                      err = (dir_ / "stderr").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(121);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(122);
    }
  }

  // Polls until the agent's standard output holds text; false when it exits or takes too long
  // (a generous bound that only keeps a broken start-up from hanging the suite).
  bool waitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(dir_ / "stdout").find(text) != std::string::npos) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits for the agent to end and returns its wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Runs the agent to its end.
  int run(const std::vector<std::string>& args) {
    start(args);
    return wait();
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(AgentProcess, StopsCleanlyOnSigtermWithTheStopLinesInFatalLog) {
  writeConfig(safeConfig());
  const std::string dayBefore = today();
  start({"-c", "cfg.json"});
  ASSERT_TRUE(waitForOutput("[main] start agent success\n"))
      << readFile(dir_ / "stdout") << readFile(dir_ / "stderr");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const int status = wait();
  const std::string dayAfter = today();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_NE(readFile(dir_ / "stderr")
                .find("[INFO][config][LoadConfig] read config file: "
                      "cfg.json success"),
            std::string::npos);

  const auto fatal = lines(readFile(dir_ / "log" / "fatal.log"));
  ASSERT_GE(fatal.size(), 3u) << readFile(dir_ / "log" / "fatal.log");
  EXPECT_EQ(fatal.front().rfind("agent start time: ", 0), 0u) << fatal.front();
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
  const std::string logText = readFile(log);
  EXPECT_NE(logText.find("[INFO][main] start agent success"), std::string::npos) << logText;
  EXPECT_NE(logText.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos)
      << logText;
}

TEST_F(AgentProcess, RefusedConfigurationEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::string message;
  };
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
    fs::remove(dir_ / "cfg.json");
    if (!tc.config.empty()) writeConfig(tc.config);
    const int status = run({"-c", "cfg.json"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = readFile(dir_ / "stderr");
    EXPECT_TRUE(
        std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: )")))
        << err;
    EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir_ / "log" / "fatal.log"));
  }
}

TEST_F(AgentProcess, VersionWinsOverEveryOtherFlag) {
  const int status = run({"-u", "-d", "x", "-c", "absent.json", "-v"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(dir_ / "stdout"), "2.4.2\n");
  EXPECT_EQ(readFile(dir_ / "stderr"), "");
}

TEST_F(AgentProcess, UnknownFlagPrintsUsageWithStatusTwo) {
  const int status = run({"-c", "cfg.json", "--nope"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string err = readFile(dir_ / "stderr");
  EXPECT_NE(err.find("flag provided but not defined: -nope"), std::string::npos) << err;
  EXPECT_NE(err.find("configuration file, json format (default \""), std::string::npos) << err;
}

}  // namespace
