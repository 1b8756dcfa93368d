// The addresses of this host's network interfaces.
#pragma once

#include <vector>

#include "base/status.h"
#include "config/ip_block.h"

namespace agent::sys {

// Every IPv4 and IPv6 address assigned to an interface of this host (getifaddrs), IPv4 in its
// mapped form. An error when the list cannot be had.
[[nodiscard]] base::Result<std::vector<config::IpAddr>> InterfaceAddrs();

}  // namespace agent::sys
