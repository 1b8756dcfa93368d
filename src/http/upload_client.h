// The one-shot client of "-u": posts one body to the running agent's /api/update on this host
// and reports the outcome on standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "http_client/url.h"

namespace agent::http {

// The whole post, answer included: the agent's handler may wait on its transfer call twice.
inline constexpr std::chrono::milliseconds kUpdateDeadline = std::chrono::seconds(60);
// The longest answer the agent's /api/update gives is a line of text.
inline constexpr size_t kMaxUpdateAnswer = 1024 * 1024;

// What tests vary; the defaults are the agent's.
struct PostOptions {
  std::chrono::milliseconds deadline = kUpdateDeadline;
  http_client::EnvLookup env;  // the environment, whose proxy variables are never used
};

// Posts body to http://127.0.0.1:<port>/api/update (Content-Type application/json, never through
// a proxy, within the deadline, an answer of at most kMaxUpdateAnswer bytes) and writes one line
// to out: "success", "error: <reason>" or, for a body shorter than 32 bytes (not sent), "invalid
// input <body>". Returns the process exit status: 0 when the agent answered 200, 1 otherwise.
int PostUpdate(const std::string& body, int64_t port, std::ostream& out,
               const PostOptions& options = {});

}  // namespace agent::http
