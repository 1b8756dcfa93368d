// The command runner with real short-lived children: exit, signal and output results, the
// time-out and overflow kills of whole groups, killed children that cannot be collected at once
// and the reaper that collects them later, runs the reaper follows without a waiting caller, what
// a child inherits, and the pgrep lookup.
#include "sys/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace agent::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The state letter of /proc/<pid>/stat and the parent pid; state 0 when there is no such process.
struct ProcEntry {
  char state = 0;
  pid_t ppid = 0;
};
ProcEntry procEntry(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  ProcEntry e;
  if (paren == std::string::npos) return e;
  std::istringstream rest(stat.substr(paren + 1));
  rest >> e.state >> e.ppid;
  return e;
}

// Still running: present and neither a zombie nor dead.
bool running(pid_t pid) {
  const char s = procEntry(pid).state;
  return s != 0 && s != 'Z' && s != 'X';
}

// Every process of the host, by pid.
std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Children of this test process that ended but were never reaped.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    const ProcEntry e = procEntry(pid);
    if (e.state == 'Z' && e.ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

// Running processes whose command line holds token.
std::vector<pid_t> runningWith(const std::string& token) {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(token) != std::string::npos && running(pid)) out.push_back(pid);
  }
  return out;
}

// A killed child is collected by the reaper thread, perhaps just after the run returned.
bool noZombieLeft() {
  return testsupport::WaitUntil([] { return zombieChildren().empty(); });
}

std::vector<pid_t> pidsIn(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream in(out);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(RunShell, OutputAndTheErrorsOfCommandsThatEnd) {
  const struct Case {
    const char* cmd;
    std::string out;
    const char* error;  // "" for none
  } cases[] = {
      {"echo out; echo err >&2", "out\n", ""},  // standard error is discarded
      {"cat", "", ""},                          // standard input is empty, not the test's
      {"printf x; exit 3", "x", "exit status 3"},
      {"no-such-program-anywhere", "", "exit status 127"},
      {"kill -9 $$", "", "signal: killed"},
      // Far more than a pipe holds: read while the child runs, or it would never end.
      {"head -c 1000000 /dev/zero", std::string(1000000, '\0'), ""},
  };
  for (const Case& c : cases) {
    const CommandResult r = RunShell(c.cmd, 10s);
    EXPECT_EQ(r.out, c.out) << c.cmd;
    EXPECT_EQ(r.status.message(), c.error) << c.cmd;
    EXPECT_EQ(r.status.ok(), c.error[0] == '\0') << c.cmd;
    EXPECT_FALSE(r.timedOut) << c.cmd;
  }
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

TEST(RunShell, TimeOutKillsTheWholeGroupAndReapsTheChild) {
  CommandResult r;
  const auto start = Steady::now();
  const std::string logged = testing::LoggedBy([&] {
    // The grandchild ignores SIGTERM and outlives its shell unless the whole group gets SIGKILL.
    r = RunShell("echo $$; trap '' TERM; sleep 30 & echo $!; wait", 300ms);
  });
  EXPECT_LT(Steady::now() - start, 5s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  const std::vector<pid_t> pids = pidsIn(r.out);
  ASSERT_EQ(pids.size(), 2u) << r.out;
  EXPECT_FALSE(running(pids[0]));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !running(pids[1]); }));
  EXPECT_NE(
      logged.find("[plugins][CmdRunWithTimeout] timeout, process:/bin/sh will be killed,jobid:"),
      std::string::npos)
      << logged;
  EXPECT_TRUE(noZombieLeft());
}

TEST(RunShell, NothingACommandLeftRunningOutlivesIt) {
  const CommandResult r = RunShell("sleep 30 >/dev/null 2>&1 & echo $!", 10s);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_FALSE(r.timedOut);
  const std::vector<pid_t> pids = pidsIn(r.out);
  ASSERT_EQ(pids.size(), 1u) << r.out;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !running(pids[0]); }));
}

TEST(RunShell, OutputPastTheBoundFailsTheRunAtOnce) {
  const std::string token = "overflow" + std::to_string(::getpid());
  const auto start = Steady::now();
  // The writer is a grandchild behind a pipe: the whole group has to go.
  const CommandResult r = RunShell("yes " + token + " | cat", 20s);
  EXPECT_LT(Steady::now() - start, 10s);  // stopped by the bound, not by the time-out
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find(std::to_string(kMaxCommandOutput)), std::string::npos)
      << r.status.message();
  EXPECT_FALSE(r.timedOut);
  EXPECT_LE(r.out.size(), kMaxCommandOutput);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runningWith(token).empty(); }));
  EXPECT_TRUE(noZombieLeft());
}

// Holds whoever waits until it is opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Set(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A killed child that cannot be collected (one in uninterruptible sleep never lets the wait for
// it return) holds neither the run that killed it nor the one that drops it; the reaper collects
// it once it can.
TEST(CmdRunWithTimeout, AKilledChildThatCannotBeCollectedDoesNotHoldTheCaller) {
  Gate gate;
  std::atomic<int> collects{0};
  Reaper reaper([&](pid_t pid) {
    ++collects;
    gate.Wait();
    return CollectChild(pid);
  });
  SpawnOptions opts;
  opts.reaper = &reaper;
  const struct Case {
    const char* name;
    const char* cmd;
    std::function<RunOutcome(Child&)> act;
    bool timedOut;
    const char* error;
  } cases[] = {
      {"time-out", "sleep 30", [](Child& c) { return CmdRunWithTimeout(c, 200ms, 1); }, true, ""},
      {"overflow", "yes", [](Child& c) { return CmdRunWithTimeout(c, 20s, 1, 64 * 1024); }, false,
       "output over 65536 bytes, killed"},
      {"dropped", "sleep 30",
       [](Child& c) {
         Child gone = std::move(c);
         return RunOutcome{};
       },
       false, ""},
  };
  for (const Case& c : cases) {
    gate.Set(false);
    const int before = collects;
    auto child = StartChild({"sh", "-c", c.cmd}, opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = child.value().pid();
    auto run = std::async(std::launch::async, [&] { return c.act(child.value()); });
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return collects == before + 1; })) << c.name;
    EXPECT_EQ(reaper.Pending(), 1u) << c.name;
    gate.Set(true);  // the child can be collected now
    const RunOutcome r = run.get();
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(r.status.message(), c.error) << c.name;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reaper.Pending() == 0; })) << c.name;
    EXPECT_EQ(procEntry(pid).state, 0) << c.name;  // gone, not a zombie
  }
}

// A time-out too long for a deadline in nanoseconds is ten years, not a deadline in the past.
TEST(CmdRunWithTimeout, ATimeOutPastTenYearsIsNoTimeOut) {
  for (const milliseconds t : {milliseconds::max(), milliseconds(10'000'000'000'000)}) {
    auto child = StartChild({"true"});
    ASSERT_TRUE(child.ok()) << child.error();
    const RunOutcome r = CmdRunWithTimeout(child.value(), t, 1);
    EXPECT_FALSE(r.timedOut) << t.count();
    EXPECT_TRUE(r.status.ok()) << r.status.message();
  }
}

// Spawns argv directly, outside the runner; its pid.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ), 0);
  return pid;
}

TEST(Reaper, ChildrenThatEndLateAreCollectedWhenTheyEnd) {
  // One child watched through its pidfd, the one beyond the bound looked at every second.
  Reaper reaper(CollectChild, 1);
  const pid_t watched = spawn({"sleep", "0.3"});
  const pid_t unwatched = spawn({"sleep", "0.4"});
  EXPECT_EQ(reaper.Collect(watched, 0ms), std::nullopt);
  EXPECT_EQ(reaper.Collect(unwatched, 0ms), std::nullopt);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reaper.Pending() == 0; }));
  EXPECT_EQ(procEntry(watched).state, 0);
  EXPECT_EQ(procEntry(unwatched).state, 0);

  // A caller that waits long enough gets the status of a child that ends meanwhile.
  const std::optional<int> status = reaper.Collect(spawn({"sh", "-c", "sleep 0.2; exit 3"}), 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_TRUE(noZombieLeft());
}

// Threads of this process now.
size_t threads() {
  size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) n += t.is_directory() ? 1 : 0;
  return n;
}

// Whether a process of group pgid still runs (a zombie does not).
bool groupRunning(pid_t pgid) {
  for (pid_t pid : allPids()) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// What a followed run ended with, once done was called.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<RunOutcome> outcome;
  std::string out, err;
  pid_t caller = 0;  // the thread done ran on

  RunDone done() {
    return [this](RunOutcome r, Child c) {
      std::lock_guard lock(mu);
      out = c.out();
      err = c.err();
      caller = ::gettid();
      outcome = std::move(r);
      cv.notify_all();
    };
  }
  bool wait(milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return outcome.has_value(); });
  }
};

// A run followed by the reaper ends as a waited one does: output and standard error read,
// the exit status, the time-out and the flood killing the whole group (the group's other
// processes gone, nothing left a zombie), each told on the reaper's thread while the caller went
// on at once.
TEST(CmdRunAsync, EndsAsAWaitedRunWouldOnTheReapersThread) {
  Reaper reaper;
  SpawnOptions opts;
  opts.reaper = &reaper;
  opts.captureStderr = true;
  const struct Case {
    const char* name;
    std::string cmd;
    milliseconds timeout;
    size_t maxOut;
    const char* error;
    bool timedOut;
    const char* out;
    const char* err;
  } cases[] = {
      {"clean", "echo out; echo err >&2", 10s, kMaxCommandOutput, "", false, "out\n", "err\n"},
      {"late output", "sleep 0.2; printf late", 10s, kMaxCommandOutput, "", false, "late", ""},
      {"exit", "echo partial; exit 3", 10s, kMaxCommandOutput, "exit status 3", false, "partial\n",
       ""},
      {"time-out", "sleep 30 & sleep 30", 200ms, kMaxCommandOutput, "", true, "", ""},
      {"flood", "yes", 20s, 64 * 1024, "output over 65536 bytes, killed", false, nullptr, ""},
      {"silent grandchild", "(sleep 30 >&- 2>&-) & echo left", 10s, kMaxCommandOutput, "", false,
       "left\n", ""},
  };
  for (const Case& c : cases) {
    auto child = StartChild({"sh", "-c", c.cmd}, opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = child.value().pid();
    Ended ended;
    bool over = false;
    const std::string logged = testing::LoggedBy([&] {
      const auto start = Steady::now();
      CmdRunAsync(std::move(child).value(), c.timeout, 7, c.maxOut, ended.done());
      EXPECT_LT(Steady::now() - start, 150ms) << c.name;  // the caller was not held
      over = ended.wait(20s);
    });
    ASSERT_TRUE(over) << c.name;
    EXPECT_EQ(ended.outcome->status.message(), c.error) << c.name;
    EXPECT_EQ(ended.outcome->timedOut, c.timedOut) << c.name;
    if (c.out != nullptr) {
      EXPECT_EQ(ended.out, c.out) << c.name;
    }
    EXPECT_EQ(ended.err, c.err) << c.name;
    EXPECT_NE(ended.caller, ::gettid()) << c.name;
    EXPECT_EQ(
        logged.find("[plugins][CmdRunWithTimeout] timeout, process:sh will be killed,jobid:7") !=
            std::string::npos,
        c.timedOut)
        << c.name << logged;
    // The whole group went with the run.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !groupRunning(pid); })) << c.name;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reaper.Pending() == 0; })) << c.name;
    EXPECT_EQ(procEntry(pid).state, 0) << c.name;
  }
  EXPECT_TRUE(noZombieLeft());
}

// Many children running at once hold one thread between them, and none once they are over.
TEST(CmdRunAsync, ManyRunningChildrenShareOneThreadThatEndsWithThem) {
  Reaper reaper;
  SpawnOptions opts;
  opts.reaper = &reaper;
  const size_t before = threads();
  constexpr int kRuns = 40;
  std::vector<Ended> ended(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto child = StartChild({"sh", "-c", "sleep 0.5; echo " + std::to_string(i)}, opts);
    ASSERT_TRUE(child.ok()) << child.error();
    CmdRunAsync(std::move(child).value(), 20s, i, kMaxCommandOutput, ended[i].done());
  }
  EXPECT_EQ(reaper.Watching(), size_t{kRuns});
  EXPECT_LE(threads(), before + 1);
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(ended[i].wait(20s)) << i;
    EXPECT_TRUE(ended[i].outcome->status.ok()) << ended[i].outcome->status.message();
    EXPECT_EQ(ended[i].out, std::to_string(i) + "\n");
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return threads() <= before; }));
  EXPECT_EQ(reaper.Watching(), 0u);
}

// Runs argv directly (no shell) and gives its output.
std::string outputOf(const std::vector<std::string>& argv, pid_t* pid = nullptr) {
  auto child = StartChild(argv);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return "";
  if (pid != nullptr) *pid = child.value().pid();
  const RunOutcome r = CmdRunWithTimeout(child.value(), 10s, 1);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  return child.value().out();
}

TEST(StartChild, ChildGetsDefaultSignalsItsOwnGroupAndOnlyItsStreams) {
  // What the agent may have at the time of a start: a blocked signal, an ignored one and a
  // descriptor opened without close-on-exec.
  testsupport::TempDir dir("cmd_start");
  const fs::path leaked = dir / "leaked";
  std::ofstream(leaked) << "x";
  const int plain = ::open(leaked.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  const int leak = ::fcntl(plain, F_DUPFD, 100);
  ::close(plain);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ignore {
  }, oldUsr2{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);

  pid_t pid = 0;
  const std::string status = outputOf({"cat", "/proc/self/status"}, &pid);
  const std::string fds = outputOf({"ls", "-l", "/proc/self/fd"});

  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);

  std::map<std::string, std::string> fields;
  for (const std::string& line : testsupport::SplitLines(status)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  EXPECT_EQ(fields["SigIgn"], "0000000000000000");
  EXPECT_EQ(fields["Pid"], std::to_string(pid));
  EXPECT_EQ(fields["NSpgid"], std::to_string(pid));  // leads a group of its own

  std::map<int, std::string> open;  // descriptor -> target
  for (const std::string& line : testsupport::SplitLines(fds)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t num = line.rfind(' ', arrow - 1);
    open[std::stoi(line.substr(num + 1, arrow - num - 1))] = line.substr(arrow + 4);
  }
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_EQ(open[1].rfind("pipe:", 0), 0u) << open[1];
  EXPECT_EQ(open[2], "/dev/null");
  for (const auto& [fd, target] : open) {
    // Beyond the three streams only the directory ls itself is listing.
    if (fd > 2) {
      EXPECT_NE(target.find("/fd"), std::string::npos) << fd << " -> " << target;
    }
  }
}

TEST(StartChild, CapturedStandardErrorIsReadBesideTheOutputAndBounded) {
  SpawnOptions opts;
  opts.captureStderr = true;
  {
    // Both streams far beyond a pipe's buffer, interleaved: neither may block the other.
    auto child = StartChild({"sh", "-c",
                             "for i in 1 2 3; do head -c 200000 /dev/zero; "
                             "head -c 200000 /dev/zero >&2; done; echo tail >&2"},
                            opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const RunOutcome r = CmdRunWithTimeout(child.value(), 10s, 1);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(child.value().out().size(), 600000u);
    EXPECT_EQ(child.value().err().size(), 600005u);
    EXPECT_EQ(child.value().err().substr(600000), "tail\n");
  }
  {
    const std::string token = "errflood" + std::to_string(::getpid());
    auto child = StartChild({"sh", "-c", "yes " + token + " >&2"}, opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const RunOutcome r = CmdRunWithTimeout(child.value(), 20s, 1, 1 << 20);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.status.message().find("output over 1048576 bytes"), std::string::npos)
        << r.status.message();
    EXPECT_LE(child.value().err().size(), size_t{1} << 20);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return runningWith(token).empty(); }));
  }
  EXPECT_TRUE(noZombieLeft());
}

TEST(StartChild, AProgramThatCannotStartIsAnError) {
  for (const char* name : {"/nonexistent/program", "no-such-program-anywhere"}) {
    auto child = StartChild({name});
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find(name), std::string::npos) << child.error();
  }
  EXPECT_FALSE(StartChild({}).ok());
  SpawnOptions stream;
  stream.programFd = 0;
  EXPECT_FALSE(StartChild({"stdin"}, stream).ok());
}

// Children look programs up in, and get, the fixed PATH whatever the agent's own; the rest of
// their environment is the one they were given.
TEST(StartChild, ChildrenGetTheFixedPathAndKeepTheRestOfTheEnvironment) {
  const std::vector<std::string> given = {"PATH=/nowhere:/usr/nothing", "AGENT_KEEP=kept",
                                          "HOME=/home/x"};
  SpawnOptions opts;
  opts.environment = &given;
  auto child = StartChild({"env"}, opts);  // found through the fixed PATH, not /nowhere
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(CmdRunWithTimeout(child.value(), 10s, 1).status.ok());
  auto lines = testsupport::SplitLines(child.value().out());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"AGENT_KEEP=kept", "HOME=/home/x",
                                             std::string("PATH=") + kChildPath}));

  const CommandResult shell = RunShell("echo \"$PATH\"; echo $0", 10s);
  EXPECT_EQ(shell.out, std::string(kChildPath) + "\n/bin/sh\n");
}

// A program given by descriptor is the file that was open, whatever has since taken its name:
// a script (its interpreter reads it through the descriptor) and a binary alike.
TEST(StartChild, ProgramFromADescriptorIsTheFileThatWasOpened) {
  testsupport::TempDir dir("cmd_fd");
  const fs::path script = dir / "check.sh";
  const auto put = [&](const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0755));
  };
  put(script, "#!/bin/sh\necho checked \"$0\" $#\n");
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  put(dir / "other", "#!/bin/sh\necho replaced\n");
  fs::rename(dir / "other", script);

  SpawnOptions opts;
  opts.programFd = fd;
  auto child = StartChild({script.string()}, opts);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child.value().path(), script.string());
  const RunOutcome r = CmdRunWithTimeout(child.value(), 10s, 1);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(child.value().out(), "checked /proc/self/fd/3 0\n");

  const int echo = ::open("/bin/echo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(echo, 0);
  opts.programFd = echo;
  auto binary = StartChild({"echo", "from", "descriptor"}, opts);
  ::close(echo);
  ASSERT_TRUE(binary.ok()) << binary.error();
  ASSERT_TRUE(CmdRunWithTimeout(binary.value(), 10s, 1).status.ok());
  EXPECT_EQ(binary.value().out(), "from descriptor\n");
}

TEST(GetCmdOutBytes, OutputOrTheFailureText) {
  auto ok = getCmdOutBytes("echo hi");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value(), "hi\n");

  base::Result<std::string> failed = std::string();
  const std::string logged = testing::LoggedBy([&] { failed = getCmdOutBytes("exit 3"); });
  EXPECT_EQ(failed.error(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_NE(logged.find("[sys][getCmdOutBytes] exec cmd:exit 3 failed, error:exit status 3"),
            std::string::npos)
      << logged;
}

TEST(GetCmdOutBytes, SleepPastThreeSecondsIsKilledAndLeavesNothing) {
  // A fraction of a second unique to this run marks the shell and its sleep child.
  const std::string seconds = "5.0" + std::to_string(::getpid()) + std::to_string(::time(nullptr));
  const auto start = Steady::now();
  // "; true" keeps the shell from replacing itself with sleep: two processes to kill.
  auto r = getCmdOutBytes("sleep " + seconds + "; true");
  const auto took = Steady::now() - start;
  EXPECT_EQ(r.error(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runningWith(seconds).empty(); }));
  EXPECT_TRUE(noZombieLeft());
}

TEST(GetPid, NoneOneOrSeveralMatchingProcesses) {
  testsupport::TempDir dir("cmd_getpid");
  const fs::path bin = dir / "agent-update/bin";
  fs::create_directories(bin);
  const fs::path fake = bin / "agent-update";
  fs::create_symlink(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", fake);
  const std::string pattern = fake.string();

  EXPECT_EQ(getPid(pattern).error(), "process not exist");

  testsupport::ChildProcess first, second;
  auto start = [&](testsupport::ChildProcess& c, const char* name) {
    ASSERT_TRUE(c.Start(dir.path(), {pattern, "30"}, dir / name, dir / name));
    // Matched only once the exec has replaced the forked test binary.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return testsupport::ReadFile("/proc/" + std::to_string(c.pid()) + "/cmdline")
          .starts_with(pattern);
    }));
  };
  start(first, "first.out");
  auto one = getPid(pattern);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one.value(), std::to_string(first.pid()));

  start(second, "second.out");
  EXPECT_EQ(getPid(pattern).error(), "multiple process");

  first.Kill();
  second.Kill();
  EXPECT_EQ(getPid(pattern).error(), "process not exist");
}

}  // namespace
}  // namespace agent::sys
