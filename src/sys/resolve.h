// Host-name lookups with a time limit, which getaddrinfo lacks: the lookup runs on a thread of
// its own and is left to finish there when the caller stops waiting.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace agent::sys {

// The addresses of host for a TCP connection, in getaddrinfo's order without repeats, as numeric
// text ("127.0.0.1", "::1"); an IPv4 or IPv6 literal comes back alone, without a lookup.
// timeout <= 0 waits as long as the lookup takes. Errors: "cannot resolve <host>: <reason>" and
// "timed out resolving <host>". Thread-safe.
[[nodiscard]] base::Result<std::vector<std::string>> ResolveWithin(
    const std::string& host, std::chrono::milliseconds timeout);

}  // namespace agent::sys
