// The port collector: whether anything listens on each port the server asked this host to watch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "funcs/collector.h"
#include "sys/sock_table.h"

namespace agent::funcs {

// Per port in order, "sys.host.port.alive" tagged "port=<port>": 1 when any TCP socket (in any
// state, listening or connected) or UDP socket of IPv4 or IPv6 has it as its own port, else 0;
// a port beyond 65535 is 0. One read of src's TCP and UDP sockets (sys::ReadSockTable) serves
// every port; none when ports is empty. A failed read gives no samples and one ERROR line
// "[sys][PortMetrics] read sockets failed, error:<error>". Thread-safe.
Items PortMetrics(const std::vector<uint32_t>& ports, const sys::SockSource& src);

// The shell check the collector stands for, kept to compare against: counts the sockets of
// "ss" whose local address ends in ":<port>"; the check fails when ss does.
std::string PortCheckCmd(uint32_t port);

}  // namespace agent::funcs
