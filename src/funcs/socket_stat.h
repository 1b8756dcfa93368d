// The TCP state collector: established, time-wait and close-wait socket counts.
#pragma once

#include "funcs/collector.h"
#include "sys/command.h"

namespace agent::funcs {

// Three samples without tags, in this order: "sys.host.tcp.establish.count",
// "sys.host.tcp.timewait.count", "sys.host.tcp.closewait.count". A failed "ss" run: one ERROR
// line "[funcs][SocketStatSummaryMetrics] get ss info failed: <error>" and an empty list.
// Thread-safe when run is (production: sys::RunShell).
Items SocketStatSummaryMetrics(const sys::ShellRunner& run);

}  // namespace agent::funcs
