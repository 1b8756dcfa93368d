// URLs and proxies for the HTTP client: splitting an http or https URL, following a Location
// from it, and the proxy the environment names for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::http_client {

// An absolute http or https URL taken apart.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // an IPv6 literal without its brackets
  int port = 0;        // 80 or 443 when the URL names none
  std::string target;  // path and query, at least "/"; the fragment is dropped
  bool operator==(const Url&) const = default;
};

// Splits url. Refused with a short reason: a scheme other than http or https (any case), no
// host, a port outside 1-65535, user:password in the URL, spaces or control characters.
[[nodiscard]] base::Result<Url> SplitUrl(std::string_view url);

// The URL a redirect's Location leads to from base: absolute, "//host...", "/path", "?query"
// or a path relative to base's directory; the fragment is dropped. Refused as SplitUrl refuses.
[[nodiscard]] base::Result<Url> ResolveLocation(const Url& base, std::string_view location);

// "host:port", with an IPv6 literal in brackets.
std::string HostPort(const std::string& host, int port);

// A plain-HTTP proxy; https goes through it as a tunnel.
struct Proxy {
  std::string host;
  int port = 0;
  std::string user, password;  // sent as proxy basic auth when user is set; never logged
  bool operator==(const Proxy&) const = default;
};

// The value of an environment variable, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The lookup over this process's environment.
EnvLookup ProcessEnv();

// The proxy the environment names for url, or nullopt for a direct connection:
//  - http uses http_proxy (lower case only); https uses https_proxy, else HTTPS_PROXY;
//    all_proxy, else ALL_PROXY, when that gives nothing. A lower-case variable that is set
//    hides its upper-case twin; an empty value counts as none.
//  - no_proxy (else NO_PROXY) is a comma list of "*", host names and domain suffixes ("a.com"
//    and ".a.com" both cover a.com and x.a.com), matched without regard to case; a ":port" on
//    an entry is ignored, an IPv6 literal may stand in brackets.
//  - The proxy value is [http://][user[:password]@]host[:port] (port 1080 when none, user and
//    password percent-decoded). Another scheme or no host is an error naming the variable,
//    never its value.
[[nodiscard]] base::Result<std::optional<Proxy>> SelectProxy(const Url& url, const EnvLookup& env);

}  // namespace agent::http_client
