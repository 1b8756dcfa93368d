// The TCP state collector: established, time-wait and close-wait socket counts.
#pragma once

#include "funcs/collector.h"
#include "sys/sock_table.h"

namespace agent::funcs {

// Three samples without tags, in this order: "sys.host.tcp.establish.count",
// "sys.host.tcp.timewait.count", "sys.host.tcp.closewait.count": the host's IPv4 and IPv6 TCP
// sockets in each state, from one read of src's TCP sockets (sys::ReadSockTable). A failed
// read: one ERROR line "[funcs][SocketStatSummaryMetrics] get ss info failed: <error>" and an
// empty list. Thread-safe.
Items SocketStatSummaryMetrics(const sys::SockSource& src);

}  // namespace agent::funcs
