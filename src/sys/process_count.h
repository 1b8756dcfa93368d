// The host's task count (threads of every process) against the kernel's pid limit.
#pragma once

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

struct Process {
  double Count = 0;        // tasks
  double UsedPercent = 0;  // Count x 100 / pid_max
};

// Counts the numeric entries of /proc/<pid>/task for every process. Fails when pid_max cannot be
// read or parsed, /proc cannot be listed, or one task directory cannot be listed (a process that
// ended between the two listings fails the whole count, logged).
base::Result<Process> ProcessPercentThread(const base::Root& root);

}  // namespace agent::sys
