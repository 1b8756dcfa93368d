// What the cgroup code touches outside itself, gathered so tests can replace each piece: the
// file-system root, the clock, the kernel release, the priority call, the agent's pid and the
// writes that enable controllers.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/root.h"
#include "base/status.h"
#include "cgroup/fs.h"

namespace agent::cgroup {

// The running kernel's release from uname(2), e.g. "5.14.0-362.el9.x86_64".
base::Result<std::string> UnameRelease();
// Sets the nice value of process pid (setpriority(2) with PRIO_PROCESS). Fails without
// CAP_SYS_NICE when nice is below the current value.
base::Status SetProcessNice(int pid, int nice);

// Production defaults throughout; a test sets root to a fixture tree and swaps the rest.
struct CGroupEnv {
  base::Root root;                            // "/proc/self/..." and the mount points join onto it
  base::Clock* clock = &base::SystemClock();  // the pauses wait on it
  std::function<base::Result<std::string>()> uname = UnameRelease;
  std::function<base::Status(int pid, int nice)> setPriority = SetProcessNice;
  int pid = ::getpid();  // the process that is limited and reniced
  // Writes one command to a control file such as cgroup.subtree_control (see appendFile).
  std::function<base::Status(const std::string& path, const std::string& text)> appendControl =
      appendFile;
};

}  // namespace agent::cgroup
