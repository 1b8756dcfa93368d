// The top-process collector: CPU, memory and open files of the five busiest processes.
#pragma once

#include "base/clock.h"
#include "funcs/collector.h"
#include "sys/process.h"
#include "sys/top.h"

namespace agent::funcs {

// Per process that sys::Top reports, three samples tagged "pid=<pid>,process=<name>,user=<user>":
// "sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage" and
// "sys.host.topprocess.open.file". A failed reading: one ERROR line
// "[funcs][Top] get top5 info failed: <error>" and an empty list. last is the reading the
// previous pass left (the CPU figures cover the time since it). Not thread-safe: one task owns
// last.
Items Top(sys::TopReading& last, const sys::ProcReader& reader, base::Clock& clock);

}  // namespace agent::funcs
