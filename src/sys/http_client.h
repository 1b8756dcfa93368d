// The agent's own HTTP client for its few outgoing requests: URL splitting, the proxy chosen
// from the environment, and GET and POST under one overall deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/status.h"
#include "sys/http_url.h"

namespace agent::sys {

// Takes the body of the final answer piece by piece; returning false ends the transfer, and the
// request then fails with "stopped by the receiver".
using BodySink = std::function<bool(const char* data, size_t size)>;

struct RequestOptions {
  bool followRedirects = false;  // 301, 302, 303, 307 and 308 with a Location, GET only
  int maxRedirects = 10;         // more than this many redirects is an error
  bool useProxy = true;          // false: always connect directly
  EnvLookup env;                 // where the proxy variables come from; empty: ProcessEnv()
};

// A timeout of this (or any value <= 0) sets no overall deadline: the name lookup takes as long
// as it takes, connecting up to 300 s, each read or write up to a day.
inline constexpr std::chrono::milliseconds kNoTimeout{0};

// GETs url within timeout (for everything: the name lookup, connecting, every redirect, the
// body) and returns the status code of the final answer, whatever it is; its body goes to body.
// A null body asks for the status alone: the request ends as soon as the status line and headers
// are in. A name with several addresses has them tried in turn while they refuse. Errors are
// short texts such as "cannot connect to 127.0.0.1:8080", "timed out after 300 ms", "redirect
// refused: unsupported scheme \"ftp\"" or a refused URL's reason; none carries proxy
// credentials. For https the peer's certificate is checked against the system's trusted
// certificates. Nothing is logged. Thread-safe (SIGPIPE is held off the calling thread meanwhile).
[[nodiscard]] base::Result<int> Get(const std::string& url, std::chrono::milliseconds timeout,
                                    const BodySink& body, const RequestOptions& options = {});

// POSTs requestBody as contentType to url, as Get does otherwise; redirects are never followed.
[[nodiscard]] base::Result<int> Post(const std::string& url, std::chrono::milliseconds timeout,
                                     const std::string& contentType, const std::string& requestBody,
                                     const BodySink& body, const RequestOptions& options = {});

}  // namespace agent::sys
