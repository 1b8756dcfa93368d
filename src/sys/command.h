// Runs external commands for the collectors and the plugins: each child in a process group of its
// own, with a time-out that kills the whole group, bounded captured output, and every child reaped
// (a killed one that does not end at once by the reaper, so the run never waits for it), waited
// for by the caller or followed by the reaper's thread; and the lookup of the companion updater's
// pid in the process table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "sys/process.h"
#include "sys/reaper.h"

namespace agent::sys {

// The most standard output a run keeps; a child that writes more is killed and its run fails.
inline constexpr size_t kMaxCommandOutput = size_t{4} << 20;

// The PATH of every child, whatever the agent's own: programs named without a "/" are looked up
// there too.
inline constexpr char kChildPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The shell that command lines run through.
inline constexpr char kShell[] = "/bin/sh";

// How long a run waits for the child it killed to be collected; a child still there by then (one
// in uninterruptible sleep) is left to the reaper and the run returns.
inline constexpr std::chrono::milliseconds kKillWait{50};

// How StartChild starts a child. Standard input is always /dev/null.
struct SpawnOptions {
  bool captureStdout = true;   // into a pipe that CmdRunWithTimeout reads; else /dev/null
  bool captureStderr = false;  // into a second pipe read the same way (overrides keepStderr)
  bool keepStderr = false;     // shared with the agent; else /dev/null
  // When not -1: the program is the file open on this descriptor (above 2; a script checked
  // through it, say), not argv[0], which then only names it. The child gets the file as
  // descriptor 3 without close-on-exec, so that the interpreter of a "#!" script reads the same
  // file; the script sees itself as /proc/self/fd/3.
  int programFd = -1;
  // The environment the child starts from, "NAME=value" entries; null for the agent's own.
  // Either way the child's PATH is kChildPath.
  const std::vector<std::string>* environment = nullptr;
  // Who collects the child once it was killed; null: ProcessReaper().
  Reaper* reaper = nullptr;
};

// How a run ended: the error (a non-zero exit "exit status N", a signal "signal: killed", output
// past the bound, or on a time-out the error of the kill) and whether the time-out came first.
struct RunOutcome {
  base::Status status;
  bool timedOut = false;
};

class RunTrack;

// A child started by StartChild: the leader of a process group of its own (pgid == pid),
// started with an empty signal mask and default dispositions, holding no descriptor of the agent
// beyond its standard streams. Move-only. A child destroyed before CmdRunWithTimeout reaped it
// has its group killed and is handed to its reaper, without waiting. Not thread-safe: one caller
// owns it.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }                 // -1 once reaped
  const std::string& path() const { return path_; }  // the program as named in argv[0]
  std::string& out() { return out_; }                // standard output read so far
  std::string& err() { return err_; }                // standard error read so far (captured)

 private:
  friend base::Result<Child> StartChild(const std::vector<std::string>&, const SpawnOptions&);
  friend class RunTrack;
  friend RunOutcome CmdRunWithTimeout(Child&, std::chrono::milliseconds, int, size_t);
  friend void CmdRunAsync(Child, std::chrono::milliseconds, int, size_t,
                          std::function<void(RunOutcome, Child)>);
  Child(pid_t pid, int outFd, int errFd, std::string path, Reaper* reaper)
      : pid_(pid), outFd_(outFd), errFd_(errFd), path_(std::move(path)), reaper_(reaper) {}
  void closeOut();
  // Reads what fd has into buf (closing fd at its end); false when buf would pass maxOut.
  bool drain(int& fd, std::string& buf, size_t maxOut);
  // Collects the child, which has ended; its wait status, or -1 when it could not be waited for.
  int reap();
  // SIGKILL to the group and the child, then hands it to the reaper and waits at most bound for
  // its collection: its wait status, or nullopt when it was not collected by then (or had been
  // already). The child is no longer this one's either way.
  std::optional<int> killAndHandOver(std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int outFd_ = -1;  // read end of the stdout pipe, non-blocking; -1 when none or closed
  int errFd_ = -1;  // the same for standard error
  std::string path_;
  std::string out_, err_;
  Reaper* reaper_ = nullptr;
};

// Starts argv[0] (looked up in kChildPath when it holds no "/"), or opts.programFd, with argv and
// the environment of opts. Fails when argv is empty or the program cannot be started (the error
// names it). Thread-safe.
[[nodiscard]] base::Result<Child> StartChild(const std::vector<std::string>& argv,
                                             const SpawnOptions& opts = {});

// Waits for child (started by StartChild) until it has exited and closed its standard output,
// (and standard error, when captured) or until timeout, reading the output into child.out()
// and child.err() meanwhile. Whatever is left of its group
// after the exit is killed, so nothing it started outlives the run. On the time-out: a WARN line
// "[plugins][CmdRunWithTimeout] timeout, process:<path> will be killed,jobid:<jobId>", SIGKILL to
// the whole group (an ERROR line when that fails), the child handed to the reaper; timedOut is
// true and status carries the kill's error (ok when the kill worked). Output beyond maxOut: the
// group is killed, the child handed to the reaper, an error naming the bound (maxOut applies to
// each stream). After a kill the run waits at most kKillWait for the child's collection, so it
// returns within timeout + kKillWait even when the child cannot die yet; the reaper collects it
// when it does. A timeout beyond ten years is taken as ten years. Thread-safe for different
// children; jobId only marks the log lines.
RunOutcome CmdRunWithTimeout(Child& child, std::chrono::milliseconds timeout, int jobId,
                             size_t maxOut = kMaxCommandOutput);

// Called once a followed run is over, on the reaper's thread: the outcome and the child, its
// output in out() and err().
using RunDone = std::function<void(RunOutcome outcome, Child child)>;

// CmdRunWithTimeout without a caller that waits: returns at once, and the child's reaper
// (SpawnOptions::reaper, else ProcessReaper()) reads the output on its thread (non-blocking, up to
// maxOut), waits for the end and the time-out there, kills as CmdRunWithTimeout does, with the same
// log lines and outcome, then calls done there. A killed child is handed over at once: the run
// never waits for its collection. done must not block (hand its work to an executor).
void CmdRunAsync(Child child, std::chrono::milliseconds timeout, int jobId, size_t maxOut,
                 RunDone done);

// One run of a shell command line: its standard output (partial when the run failed), the error
// and the time-out flag as CmdRunWithTimeout gives them (or the error of the start).
struct CommandResult {
  std::string out;
  base::Status status;
  bool timedOut = false;
};

// Runs cmdline through the shell; the collectors take one of these so tests can feed them
// captured output and failed runs.
using ShellRunner =
    std::function<CommandResult(const std::string& cmdline, std::chrono::milliseconds timeout)>;

// The production ShellRunner: "/bin/sh" "-c" cmdline with standard error discarded, in a group of
// its own, under CmdRunWithTimeout with a random job number from 0 to 999. Logs only the time-out
// lines of CmdRunWithTimeout. Thread-safe.
CommandResult RunShell(const std::string& cmdline, std::chrono::milliseconds timeout);

// How the readers treat a run of cmdline made for function fn: a time-out logs at ERROR
// "[sys][<fn>] exec cmd:<cmdline> timeout, killed" and gives the error
// "[sys][<fn>] exec cmd timeout, killed."; an error logs "[sys][<fn>] exec cmd:<cmdline> failed,
// error:<error>" and gives that error; otherwise the output. A timed-out run never counts as a
// result: its output is cut short, and a cut-short count reads as zero.
[[nodiscard]] base::Result<std::string> CheckRun(CommandResult r, std::string_view fn,
                                                 const std::string& cmdline);

// The standard output of cmdline run through the shell with a 3-second time-out. Fails with
// "[sys][getCmdOutBytes] exec cmd timeout, killed." or "[sys][getCmdOutBytes] exec cmd failed,
// error." after an ERROR line naming cmdline. Thread-safe.
[[nodiscard]] base::Result<std::string> getCmdOutBytes(const std::string& cmdline);

// What the updater's processes are matched with.
inline constexpr char kUpdaterPattern[] = "agent-update/bin/agent-update";

// The pid (decimal text) of the one process whose command text (see CommandText) the extended
// regular expression pattern finds, as "pgrep -f" would report it, read from reader's /proc.
// Fails with "process not exist" when there is none (a pattern that does not compile and a
// /proc that cannot be listed log an ERROR line and count as none), "multiple process" when
// there are several. Thread-safe.
[[nodiscard]] base::Result<std::string> getPid(const std::string& pattern = kUpdaterPattern,
                                               const ProcReader& reader = ProcReader());

}  // namespace agent::sys
