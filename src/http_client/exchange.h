// One request over one connection, on Boost.Beast: connecting to given addresses, the proxy's
// tunnel, TLS, the request, and the answer's head and body under their bounds. Internal to the
// client.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/status.h"
#include "http_client/client.h"
#include "http_client/url.h"

namespace agent::http_client {

using Steady = std::chrono::steady_clock;

// One request as the client prepared it. The pointers must outlive RunExchange.
struct Exchange {
  const char* method = "GET";
  Url url;
  const Proxy* proxy = nullptr;          // through this proxy (a tunnel for https); null: direct
  std::vector<std::string> dial;         // addresses tried in turn: the proxy's, else url.host's
  Steady::time_point deadline;           // for everything
  std::chrono::milliseconds timeout{0};  // the whole call's, for the error text
  const std::string* contentType = nullptr;  // with requestBody, for POST only
  const std::string* requestBody = nullptr;
  const Headers* headers = nullptr;  // extra request fields, already checked
  bool stopAtRedirect = false;       // a redirect with a Location ends the exchange at its head
  const BodySink* body = nullptr;    // null or empty: the head alone is read
  size_t maxBody = 0;
  Headers* answerHeaders = nullptr;     // receives the answer's fields unless it is a redirect
  const std::string* caFile = nullptr;  // empty: the system's trusted certificates
};

// The answer: its status, and its Location when it is a redirect that stopAtRedirect ends at.
struct Reply {
  int status = 0;
  std::string location;
};

// Runs x on an event loop of its own on the calling thread. Errors as Get describes them.
[[nodiscard]] base::Result<Reply> RunExchange(const Exchange& x);

// "timed out after <timeout> ms".
std::string TimedOut(std::chrono::milliseconds timeout);

}  // namespace agent::http_client
