// The top-process collector: CPU, memory and open files of the five busiest processes.
#pragma once

#include "funcs/collector.h"
#include "sys/command.h"

namespace agent::funcs {

// Per process that sys::Top reports, three samples tagged "pid=<pid>,process=<name>,user=<user>":
// "sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage" and
// "sys.host.topprocess.open.file". A failed listing: one ERROR line
// "[funcs][Top] get top5 info failed: <error>" and an empty list. Thread-safe when run is
// (production: sys::RunShell).
Items Top(const sys::ShellRunner& run);

}  // namespace agent::funcs
