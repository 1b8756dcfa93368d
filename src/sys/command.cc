// Command runner: posix_spawn into a fresh process group with a fixed PATH, a wait on a pidfd and
// the output pipes together (by the caller or the reaper's thread), and a kill of the whole group
// on time-out or overflow.
#include "sys/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/rand.h"
#include "log/log.h"
#include "sys/command_text.h"
#include "sys/text.h"

extern char** environ;

namespace agent::sys {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Moves fd to a number above the standard streams, so that setting up the child's streams can
// never overwrite it. Keeps close-on-exec. -1 on failure (fd is closed either way).
int aboveStdStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// "exit status N" or "signal: killed" for a wait status that is not a clean exit; empty else.
std::string waitStatusError(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string text = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "unknown wait status " + std::to_string(status);
}

// The descriptor a program given by descriptor has in the child, and the path it is run by.
constexpr int kProgramFd = 3;
constexpr char kProgramPath[] = "/proc/self/fd/3";

// The child's environment: base (or the agent's) without its PATH, then kChildPath.
std::vector<std::string> childEnvironment(const std::vector<std::string>* base) {
  std::vector<std::string> env;
  const auto keep = [&](std::string_view entry) {
    if (!entry.starts_with("PATH=")) env.emplace_back(entry);
  };
  if (base != nullptr) {
    for (const std::string& e : *base) keep(e);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) keep(*e);
  }
  env.push_back(std::string("PATH=") + kChildPath);
  return env;
}

// The program a name stands for: itself when it holds a "/", else the first executable file of
// that name in kChildPath (ENOENT when there is none).
base::Result<std::string> programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = kChildPath;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    candidate += "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return base::Status::Error(base::ErrnoText(ENOENT));
}

// Adds the real-time signals the C library keeps for itself (32 and 33 here), which sigfillset
// leaves out: without them in the default set the spawn helper hands them on as ignored.
void withLibcSignals(sigset_t& set) {
  constexpr size_t kBits = 8 * sizeof(unsigned long);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
    set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      outFd_(std::exchange(o.outFd_, -1)),
      errFd_(std::exchange(o.errFd_, -1)),
      path_(std::move(o.path_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaper_(o.reaper_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    (void)killAndHandOver(milliseconds(0));
    pid_ = std::exchange(o.pid_, -1);
    outFd_ = std::exchange(o.outFd_, -1);
    errFd_ = std::exchange(o.errFd_, -1);
    path_ = std::move(o.path_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    reaper_ = o.reaper_;
  }
  return *this;
}

Child::~Child() { (void)killAndHandOver(milliseconds(0)); }

void Child::closeOut() {
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
}

bool Child::drain(int& fd, std::string& buf, size_t maxOut) {
  char chunk[64 * 1024];
  while (fd >= 0) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      ::close(fd);  // the end of the output (a broken pipe ends it too)
      fd = -1;
    } else if (got > 0) {
      const size_t room = maxOut - buf.size();
      buf.append(chunk, std::min(room, static_cast<size_t>(got)));
      if (static_cast<size_t>(got) > room) return false;
      if (static_cast<size_t>(got) < sizeof chunk) return true;  // likely empty now
    } else if (errno == EAGAIN) {
      return true;
    }
  }
  return true;
}

int Child::reap() { return CollectChild(std::exchange(pid_, -1)); }

std::optional<int> Child::killAndHandOver(milliseconds bound) {
  closeOut();
  if (pid_ <= 0) return std::nullopt;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reaper& reaper = reaper_ != nullptr ? *reaper_ : ProcessReaper();
  return reaper.Collect(std::exchange(pid_, -1), bound);
}

base::Result<Child> StartChild(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return base::Status::Error("no program to start");
  std::string program = kProgramPath;
  if (opts.programFd >= 0 && opts.programFd <= 2) {
    return base::Status::Error("start " + argv[0] + ": program descriptor " +
                               std::to_string(opts.programFd) + " is a standard stream");
  }
  if (opts.programFd < 0) {
    auto found = programPath(argv[0]);
    if (!found.ok()) return base::Status::Error("start " + argv[0] + ": " + found.error());
    program = std::move(found).value();
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe}) {
      for (int i : {0, 1}) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  for (auto [wanted, fds] :
       {std::pair{opts.captureStdout, outPipe}, std::pair{opts.captureStderr, errPipe}}) {
    if (!wanted) continue;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      const int e = errno;
      closeAll();
      return base::Status::Error("start " + argv[0] + ": pipe: " + base::ErrnoText(e));
    }
    fds[0] = aboveStdStreams(fds[0]);
    fds[1] = aboveStdStreams(fds[1]);
    if (fds[0] < 0 || fds[1] < 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
      const int e = errno;
      closeAll();
      return base::Status::Error("start " + argv[0] + ": pipe: " + base::ErrnoText(e));
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.captureStderr) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else if (!opts.keepStderr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (opts.programFd >= 0) {
    // Last, so that no stream set up above can take its place; a descriptor duplicated onto
    // another number loses close-on-exec, and onto its own number too.
    posix_spawn_file_actions_adddup2(&fa, opts.programFd, kProgramFd);
  }
  // Descriptors other threads opened without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, opts.programFd >= 0 ? kProgramFd + 1 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  withLibcSignals(all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The agent's own handlers vanish at exec anyway; what survives is an ignored signal.
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  const std::vector<std::string> env = childEnvironment(opts.environment);
  std::vector<char*> cenv;
  cenv.reserve(env.size() + 1);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int* p : {outPipe, errPipe}) {
    if (p[1] >= 0) ::close(p[1]);
    p[1] = -1;
  }
  if (rc != 0) {
    closeAll();
    return base::Status::Error("start " + argv[0] + ": " + base::ErrnoText(rc));
  }
  return Child(pid, outPipe[0], errPipe[0], argv[0], opts.reaper);
}

// One run of a child from its start to its outcome: the output read as it comes, the end noted,
// and what is left killed once the run is over. Both the caller that waits and the reaper's
// thread drive it.
class RunTrack {
 public:
  RunTrack(Child& child, milliseconds timeout, int jobId, size_t maxOut)
      : child_(child),
        // Compared in milliseconds: a longer time-out would overflow as nanoseconds.
        deadline_(Steady::now() + std::min(timeout, std::chrono::duration_cast<milliseconds>(
                                                        base::Seconds(base::kMaxSeconds)))),
        jobId_(jobId),
        maxOut_(maxOut) {}

  Steady::time_point deadline() const { return deadline_; }
  // True while the child's end is still awaited.
  bool awaitsEnd() const { return !exited_; }
  void addFds(std::vector<int>& fds) const {
    if (child_.outFd_ >= 0) fds.push_back(child_.outFd_);
    if (child_.errFd_ >= 0) fds.push_back(child_.errFd_);
  }

  // Reads what the child wrote and notes its end: true once the run is over (the child ended and
  // closed its output, or the output passed the bound).
  bool step() {
    if (!child_.drain(child_.outFd_, child_.out_, maxOut_) ||
        !child_.drain(child_.errFd_, child_.err_, maxOut_)) {
      overflow_ = true;
      return true;
    }
    if (!exited_) exited_ = ChildEnded(child_.pid_);
    return complete();
  }

  // The outcome, once step said the run is over or the deadline passed (or the wait failed):
  // whatever is left of the child is killed; a killed child is handed to the reaper, which is
  // waited for at most killWait.
  RunOutcome finish(milliseconds killWait) {
    if (overflow_) {
      (void)child_.killAndHandOver(killWait);
      return {base::Status::Error("output over " + std::to_string(maxOut_) + " bytes, killed"),
              false};
    }
    if (!complete()) {
      log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
                 child_.path_.c_str(), jobId_);
      base::Status killed;
      if (::kill(-child_.pid_, SIGKILL) != 0) {
        const std::string err = base::ErrnoText(errno);
        log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                    child_.path_.c_str(), err.c_str(), jobId_);
        killed = base::Status::Error(err);
      }
      // A child in uninterruptible sleep dies only when its I/O returns: the run does not wait.
      (void)child_.killAndHandOver(killWait);
      return {killed, true};
    }
    // The leader is a zombie still, so its group id is not reused yet: anything it left running
    // in the group goes now rather than living on as an orphan of the agent.
    ::kill(-child_.pid_, SIGKILL);
    child_.closeOut();
    const int status = child_.reap();
    if (status < 0) return {base::Status::Error("wait: " + base::ErrnoText(ECHILD)), false};
    std::string err = waitStatusError(status);
    if (!err.empty()) return {base::Status::Error(std::move(err)), false};
    return {};
  }

 private:
  bool complete() const { return exited_ && child_.outFd_ < 0 && child_.errFd_ < 0; }

  Child& child_;
  const Steady::time_point deadline_;
  const int jobId_;
  const size_t maxOut_;
  bool exited_ = false;
  bool overflow_ = false;
};

RunOutcome CmdRunWithTimeout(Child& child, milliseconds timeout, int jobId, size_t maxOut) {
  if (child.pid_ <= 0) return {base::Status::Error("no child to wait for"), false};
  RunTrack run(child, timeout, jobId, maxOut);
  // Readable once the child has ended; without one (old kernels) the exit is polled.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
  std::vector<int> fds;
  std::vector<pollfd> polled;
  while (!run.step()) {
    const auto left = run.deadline() - Steady::now();
    if (left <= Steady::duration::zero()) break;
    auto waitMs = std::chrono::ceil<milliseconds>(left).count();
    if (pidfd < 0 && run.awaitsEnd()) waitMs = std::min<decltype(waitMs)>(waitMs, 10);
    fds.clear();
    if (run.awaitsEnd() && pidfd >= 0) fds.push_back(pidfd);
    run.addFds(fds);
    polled.clear();
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(),
               static_cast<int>(std::min<decltype(waitMs)>(waitMs, 60'000))) < 0 &&
        errno != EINTR) {
      break;  // cannot wait any more: handled like a time-out
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return run.finish(kKillWait);
}

namespace {

// A run followed by the reaper's thread.
class FollowedRun final : public ChildWatch {
 public:
  FollowedRun(Child child, milliseconds timeout, int jobId, size_t maxOut, RunDone done)
      : child_(std::move(child)), run_(child_, timeout, jobId, maxOut), done_(std::move(done)) {}

  bool Want(std::vector<int>& fds, Steady::time_point& by) override {
    run_.addFds(fds);
    by = run_.deadline();
    return run_.awaitsEnd();
  }
  bool Step() override {
    if (!run_.step() && Steady::now() < run_.deadline()) return false;
    RunOutcome outcome = run_.finish(milliseconds(0));
    done_(std::move(outcome), std::move(child_));
    return true;
  }

 private:
  Child child_;
  RunTrack run_;  // on child_
  RunDone done_;
};

}  // namespace

void CmdRunAsync(Child child, milliseconds timeout, int jobId, size_t maxOut, RunDone done) {
  if (child.pid_ <= 0) {
    done({base::Status::Error("no child to wait for"), false}, std::move(child));
    return;
  }
  Reaper& reaper = child.reaper_ != nullptr ? *child.reaper_ : ProcessReaper();
  const pid_t pid = child.pid_;
  reaper.Watch(pid, std::make_unique<FollowedRun>(std::move(child), timeout, jobId, maxOut,
                                                  std::move(done)));
}

CommandResult RunShell(const std::string& cmdline, milliseconds timeout) {
  const int job = static_cast<int>(base::RandInt(1000));
  auto child = StartChild({kShell, "-c", cmdline});
  if (!child.ok()) return {"", child.status(), false};
  const RunOutcome r = CmdRunWithTimeout(child.value(), timeout, job);
  return {std::move(child.value().out()), r.status, r.timedOut};
}

base::Result<std::string> CheckRun(CommandResult r, std::string_view fn,
                                   const std::string& cmdline) {
  const std::string f(fn);
  if (r.timedOut) {
    log::ERRORF("[sys][%s] exec cmd:%s timeout, killed", f.c_str(), cmdline.c_str());
    if (r.status.ok()) return base::Status::Error("[sys][" + f + "] exec cmd timeout, killed.");
  }
  if (!r.status.ok()) {
    log::ERRORF("[sys][%s] exec cmd:%s failed, error:%s", f.c_str(), cmdline.c_str(),
                r.status.message().c_str());
    return r.status;
  }
  return std::move(r.out);
}

base::Result<std::string> getCmdOutBytes(const std::string& cmdline) {
  CommandResult r = RunShell(cmdline, std::chrono::seconds(3));
  if (r.timedOut) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmdline.c_str());
    return base::Status::Error("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.status.ok()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmdline.c_str(),
                r.status.message().c_str());
    return base::Status::Error("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(r.out);
}

base::Result<std::string> getPid(const std::string& pattern, const ProcReader& reader) {
  auto re = CompileCommandPattern(pattern);
  if (!re.ok()) {
    log::ERRORF("[sys][getPid] %s", re.error().c_str());
    return base::Status::Error("process not exist");
  }
  auto pids = PidsMatching(reader, *re.value());
  if (!pids.ok()) {
    log::ERRORF("[sys][getPid] list processes failed, error:%s", pids.error().c_str());
  }
  if (!pids.ok() || pids->empty()) return base::Status::Error("process not exist");
  if (pids->size() > 1) return base::Status::Error("multiple process");
  return std::to_string(pids->front());
}

}  // namespace agent::sys
