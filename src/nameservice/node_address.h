// The address a name-service node may give for its instance: what the upstream calls dial as
// "host:port".
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace agent::nameservice {

// Longest host name an address may carry.
inline constexpr size_t kMaxHostName = 253;

// Accepts a dotted quad ("10.1.2.3"), a host name (labels of letters, digits and inner hyphens,
// 1 to 63 characters each, at most kMaxHostName in all) or an IPv6 literal in brackets
// ("[::1]"), with a port from 1 to 65535. Anything else (a scheme or "unix:" path, blanks, an
// empty host, a bare IPv6 literal, a port of its own in the host) fails with
// "invalid address <host>:<port>", the host shown as a log excerpt.
[[nodiscard]] base::Status CheckNodeAddress(const std::string& host, uint32_t port);

}  // namespace agent::nameservice
