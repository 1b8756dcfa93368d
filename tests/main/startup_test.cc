// Start-up pieces: the address pattern, the host address and its second resolution on the loop,
// the crash-log redirection and the stop signals.
#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "file/file.h"
#include "main/stop_signals.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::main {
namespace {

namespace fs = std::filesystem;

// Holds the jobs handed to it until the test runs them.
class HeldExecutor final : public base::Executor {
 public:
  void Submit(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  std::vector<std::function<void()>> jobs;
};

// An unconfigured ip is resolved at once; the second resolution is a timer, its lookup made on
// the pool 600 s later. A configured ip sets no timer.
TEST(HostAddress, ResolvedNowAndOnceMoreOnThePoolTenMinutesLater) {
  testsupport::TempDir dir;
  const fs::path sshd = dir / "sshd_config";
  std::ofstream(sshd) << "ListenAddress 10.1.2.3\n";
  config::LocalIpOptions opts;
  opts.sshdConfig = sshd.string();
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "";
  config::Publish(cfg);
  base::SimClock clock;
  base::ManualLoop loop(clock);
  HeldExecutor pool;
  resolveHostAddress(loop, pool, opts);
  EXPECT_EQ(config::Get()->Ip, "10.1.2.3");

  std::ofstream(sshd) << "ListenAddress 10.1.2.4\n";
  clock.Advance(kReresolveDelay - std::chrono::seconds(1));
  loop.RunDue();
  EXPECT_TRUE(pool.jobs.empty());
  clock.Advance(std::chrono::seconds(1));
  loop.RunDue();
  ASSERT_EQ(pool.jobs.size(), 1u);
  EXPECT_EQ(config::Get()->Ip, "10.1.2.3");  // not on the loop
  pool.jobs.front()();
  EXPECT_EQ(config::Get()->Ip, "10.1.2.4");
  EXPECT_FALSE(loop.Next().has_value());  // once only

  base::ManualLoop configured(clock);
  resolveHostAddress(configured, pool, opts);
  EXPECT_FALSE(configured.Next().has_value());
  EXPECT_EQ(configured.RunDue(), 0u);
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAndFailuresAreOnlyLogged) {
  const struct {
    const char* name;
    int getErrno;  // 0: the read works
    rlimit now;
    int setErrno;    // 0: the change works
    rlim_t wantSet;  // 0: no change asked for
    const char* line;
  } cases[] = {
      {"raised",
       0,
       {1024, 65536},
       0,
       65536,
       "[INFO][main] open files limit raised from 1024 to 65536"},
      {"already there", 0, {65536, 65536}, 0, 0, ""},
      {"refused",
       0,
       {1024, 4096},
       EPERM,
       4096,
       "[WARN][main] raise open files limit from 1024 to 4096 failed: Operation not permitted"},
      {"unreadable",
       EINVAL,
       {},
       0,
       0,
       "[WARN][main] read open files limit failed: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlim_t asked = 0;
    DescriptorLimitCalls calls;
    calls.get = [&](rlimit& l) {
      l = c.now;
      errno = c.getErrno;
      return c.getErrno == 0 ? 0 : -1;
    };
    calls.set = [&](const rlimit& l) {
      EXPECT_EQ(l.rlim_max, c.now.rlim_max);
      asked = l.rlim_cur;
      errno = c.setErrno;
      return c.setErrno == 0 ? 0 : -1;
    };
    const std::string logged = testing::LoggedBy([&] { raiseDescriptorLimit(calls); });
    EXPECT_EQ(asked, c.wantSet);
    if (c.line[0] == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(std::string(c.line) + "\n"), std::string::npos) << logged;
    }
  }
}

class FatalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    target_ = ::open((dir_ / "target").c_str(), O_WRONLY | O_CREAT, 0600);
  }
  void TearDown() override { ::close(target_); }
  testsupport::TempDir dir_{"agent_startup_test"};
  int target_ = -1;  // stands in for standard error
};

TEST_F(FatalLog, AppendsTheStartLineAndRedirectsTheDescriptor) {
  const fs::path fatal = dir_ / "log" / "fatal.log";
  fs::create_directories(fatal.parent_path());
  std::ofstream(fatal) << "earlier run\n";
  catchFatalInfo((dir_ / "log").string() + "/", target_);
  const std::string redirected = "written after the redirection\n";
  ASSERT_EQ(::write(target_, redirected.data(), redirected.size()),
            static_cast<ssize_t>(redirected.size()));

  auto text = file::ToString(fatal.string());
  ASSERT_TRUE(text.ok());
  std::istringstream lines(*text);
  std::string first, start, last;
  std::getline(lines, first);
  std::getline(lines, start);
  std::getline(lines, last);
  EXPECT_EQ(first, "earlier run");
  EXPECT_TRUE(std::regex_match(
      start, std::regex(R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} [+-]\d{4} \S+ )"
                        R"(m=\+\d+\.\d{9})")))
      << start;
  EXPECT_EQ(last + "\n", redirected);
}

TEST_F(FatalLog, NewFileIsReadableByTheOwnerAndTheGroupOnly) {
  catchFatalInfo(dir_.path().string(), target_);
  const fs::path fatal = dir_ / "fatal.log";
  ASSERT_TRUE(fs::exists(fatal));
  EXPECT_EQ(fs::status(fatal).permissions(), fs::perms(0640));
}

TEST_F(FatalLog, UnopenableFileLeavesTheDescriptorAlone) {
  // No directory, or a link in the file's place (it is not followed, and nothing is created
  // where it points).
  fs::create_directories(dir_ / "linked");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked" / "fatal.log");
  for (const fs::path& logDir : {dir_ / "no" / "such" / "dir", dir_ / "linked"}) {
    catchFatalInfo(logDir.string(), target_);
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  const std::string line = "still the old target\n";
  ASSERT_EQ(::write(target_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto text = file::ToString((dir_ / "target").string());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, line);
}

// Reads /proc/self/status of a program started now: what a child gets of our signal state.
std::string childStatus() {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
  const int rc = posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

// The hexadecimal signal set of one /proc/<pid>/status line ("SigBlk", "SigCgt").
uint64_t sigSet(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 3, 16), nullptr, 16);
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Stop, SignalsEndStartUpOrTheWaitAndChildrenKeepTheDefaults) {
  std::atomic<int> early{0};
  InstallStopSignals([&](int sig) { early = sig; });

  // During start-up (nobody waits yet) the early-stop action runs.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return early.load() == SIGTERM; },
                                     std::chrono::seconds(5), std::chrono::milliseconds(1)));

  // Once the main routine waits, each signal ends the wait instead.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    std::atomic<bool> done{false};
    std::thread raiser([&, sig] {
      // Repeated until the wait took one: a signal raised before the wait began goes to the
      // early-stop action instead.
      while (!done) {
        ::raise(sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    EXPECT_EQ(WaitForStop(), sig);
    done = true;
    raiser.join();
  }

  // Nothing is blocked, and a started program has the default dispositions back.
  const std::string status = childStatus();
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    EXPECT_EQ(sigSet(status, "SigBlk") & bit(sig), 0u) << sig << "\n" << status;
    EXPECT_EQ(sigSet(status, "SigCgt") & bit(sig), 0u) << sig << "\n" << status;
  }
  InstallStopSignals([](int) {});
}

TEST(Stop, SignalTexts) {
  EXPECT_EQ(signalText(SIGINT), "interrupt");
  EXPECT_EQ(signalText(SIGTERM), "terminated");
  EXPECT_EQ(signalText(SIGQUIT), "quit");
}

}  // namespace
}  // namespace agent::main
