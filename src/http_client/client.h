// The agent's own HTTP client for its few outgoing requests: GET and POST under one overall
// deadline, with the answer's head and body bounded and redirects kept away from this host.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "http_client/address_rule.h"
#include "http_client/resolve.h"
#include "http_client/url.h"

namespace agent::http_client {

// The status line and header fields of an answer (a proxy's answer to CONNECT included), in all.
inline constexpr size_t kMaxHead = 64 * 1024;
// Redirects followed at the most in one request.
inline constexpr int kMaxRedirects = 10;
// The body a caller takes when it names no limit of its own.
inline constexpr size_t kDefaultMaxBody = 1024 * 1024;

// Takes the body of the final answer piece by piece; returning false ends the transfer, and the
// request then fails with "stopped by the receiver".
using BodySink = std::function<bool(const char* data, size_t size)>;

// Header fields as (name, value) pairs, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  bool followRedirects = false;      // 301, 302, 303, 307 and 308 with a Location, GET only
  int maxRedirects = kMaxRedirects;  // more redirects than this (at most kMaxRedirects) fail
  size_t maxBody = kDefaultMaxBody;  // a longer answer body fails, announced or not
  bool useProxy = true;              // false: always connect directly
  EnvLookup env;                     // where the proxy variables come from; empty: ProcessEnv()
  Headers headers;                   // added to the request (no CR, LF or NUL in them)
  Headers* answerHeaders = nullptr;  // when set, receives the final answer's header fields

  // What tests replace; production callers leave them empty.
  Lookup lookup;  // host-name lookups (on a thread that may outlive the call); empty: the system's
  AddressRule redirectRule;  // where a followed redirect may connect; empty: RedirectRule()
  std::string caFile;        // trusted certificates (PEM); empty: the system's
};

// GETs url within timeout (for everything: name lookups, connecting, the proxy's tunnel, the
// TLS handshake, writing the request, the answer's head and body, every redirect) and returns
// the status code of the final answer, whatever it is; its body goes to body. A null body asks
// for the status alone: the request ends as soon as the head is in.
//
// A name with several addresses has them tried in turn while they refuse. A followed redirect
// connects only when none of the addresses of its host is refused by the redirect rule (checked
// on the addresses then dialled; through a proxy, the host is looked up for the check alone and
// refused when that fails); the first URL is not checked.
//
// Errors are short texts such as "cannot connect to 127.0.0.1:8080", "timed out after 300 ms",
// "answer head over 65536 bytes", "answer body over 1048576 bytes", "stopped after 10
// redirects", "redirect refused: 127.0.0.1 is a loopback address", "redirect refused:
// unsupported scheme \"ftp\" (http and https only)" or a refused URL's reason; none carries
// proxy credentials. For https the peer's certificate is checked against the trusted
// certificates and its host name (or IP address) verified; the name goes out as SNI. Proxy
// credentials go to the proxy alone, never through a tunnel. Nothing is logged; SIGPIPE is
// never raised. Thread-safe.
[[nodiscard]] base::Result<int> Get(const std::string& url, std::chrono::milliseconds timeout,
                                    const BodySink& body, const RequestOptions& options = {});

// POSTs requestBody as contentType to url, as Get does otherwise; redirects are never followed.
[[nodiscard]] base::Result<int> Post(const std::string& url, std::chrono::milliseconds timeout,
                                     const std::string& contentType, const std::string& requestBody,
                                     const BodySink& body, const RequestOptions& options = {});

}  // namespace agent::http_client
