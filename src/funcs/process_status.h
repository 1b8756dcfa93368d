// The host's process table as a whole: processes by state letter (kernel threads left out) and
// the task count against the kernel's pid limit.
#pragma once

#include "base/root.h"
#include "funcs/collector.h"
#include "sys/process.h"

namespace agent::funcs {

// Four samples, no tags, with the counts of the states R, D, S and Z; kernel threads (children
// of pid 2) are in none of them. Nothing (logged) when the process list cannot be read.
Items ProcessStatus(const sys::ProcReader& reader);
// "sys.host.process.count.percent" then "sys.host.process.count" (tasks); nothing (logged) on
// any failure of the count.
Items ProcessPercent(const base::Root& root);

}  // namespace agent::funcs
