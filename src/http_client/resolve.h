// Host-name lookups with a time limit, which getaddrinfo lacks: the lookup runs on a thread of
// its own and is left to finish there when the caller stops waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"

namespace agent::http_client {

// At most this many lookups run at once in the process; a lookup that would be one more fails
// at once. A name server that never answers thus holds a few threads, not one per request.
inline constexpr int kMaxLookupsUnderWay = 8;

// Looks a host name up, blocking: the addresses as numeric text, or "cannot resolve <host>:
// <reason>".
using Lookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's lookup (getaddrinfo for a TCP connection): its addresses in getaddrinfo's order
// without repeats, as numeric text ("127.0.0.1", "::1").
base::Result<std::vector<std::string>> SystemLookup(const std::string& host);

// The addresses of host by lookup (empty: SystemLookup), waiting at most timeout; an IPv4 or
// IPv6 literal comes back alone, without a lookup. Errors: the lookup's own, "timed out
// resolving <host>" (the lookup is left to end on its thread, which holds a copy of lookup) and
// "too many name lookups under way" (kMaxLookupsUnderWay). Thread-safe.
[[nodiscard]] base::Result<std::vector<std::string>> ResolveWithin(
    const std::string& host, std::chrono::milliseconds timeout, const Lookup& lookup = {});

}  // namespace agent::http_client
