// Runs one of the host's commands for the tests that compare a native reader with the command it
// replaces: in a UTF-8 locale, without a shell, with its pid known so that a comparison can leave
// the command's own process out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "sys/command.h"
#include "sys/process.h"

namespace agent::testing {

struct CommandRun {
  pid_t pid = -1;
  std::string out;    // standard output
  std::string error;  // empty when it started and exited with status 0
};

// Runs argv (its program looked up in the children's PATH) with LC_ALL=C.UTF-8, within 20 s.
inline CommandRun RunCommand(const std::vector<std::string>& argv) {
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  sys::SpawnOptions opts;
  opts.environment = &env;
  auto child = sys::StartChild(argv, opts);
  if (!child.ok()) return {-1, "", child.error()};
  CommandRun run;
  run.pid = child->pid();
  const sys::RunOutcome r = sys::CmdRunWithTimeout(child.value(), std::chrono::seconds(20), 0);
  run.out = std::move(child->out());
  if (!r.status.ok() || r.timedOut) run.error = r.timedOut ? "timed out" : r.status.message();
  return run;
}

// True once a child of shell runs "sleep": until its exec, the shell's fork shows the shell's
// own command line, so a comparison taken earlier would find it twice.
inline bool SleepStarted(pid_t shell) {
  const sys::ProcReader reader;
  auto pids = reader.Pids();
  if (!pids.ok()) return false;
  for (int32_t pid : pids.value()) {
    auto st = reader.Stat(pid);
    auto args = reader.Cmdline(pid);
    if (st.ok() && st->Ppid == shell && args.ok() && !args->empty() && args->front() == "sleep") {
      return true;
    }
  }
  return false;
}

}  // namespace agent::testing
