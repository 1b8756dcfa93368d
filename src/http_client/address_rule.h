// Where a followed redirect may not lead: the addresses that reach this host itself or its
// link (loopback, link-local, unspecified, and those of its own interfaces).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace agent::http_client {

// Why a redirect may not connect to address (numeric text), nullopt when it may: "a loopback
// address" (127.0.0.0/8, ::1), "a link-local address" (169.254.0.0/16, fe80::/10), "the
// unspecified address" (0.0.0.0, ::), "an address of this host" (equal to one of own); IPv4
// addresses count in their v4-mapped IPv6 form too. Text that is no address: "not an address".
std::optional<std::string> RedirectRefusal(const std::string& address,
                                           const std::vector<std::string>& own);

// The addresses of this host's interfaces (getifaddrs) as numeric text.
[[nodiscard]] base::Result<std::vector<std::string>> InterfaceAddresses();

// Why a redirect may not connect to an address, nullopt when it may.
using AddressRule = std::function<std::optional<std::string>(const std::string& address)>;

// RedirectRefusal against this host's interface addresses as they are now; when those cannot be
// read, every address is refused.
AddressRule RedirectRule();

}  // namespace agent::http_client
