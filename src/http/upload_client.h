// The one-shot client of "-u": posts one body to the running agent's /api/update on this host
// and reports the outcome on standard output.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace agent::http {

// Posts body to http://127.0.0.1:<port>/api/update (Content-Type application/json, no time-out
// of its own, never through a proxy) and writes one line to out: "success", "error: <reason>"
// or, for a body shorter than 32 bytes (not sent), "invalid input <body>".
// Returns the process exit status: 0 when the agent answered 200, 1 otherwise.
int PostUpdate(const std::string& body, int64_t port, std::ostream& out);

}  // namespace agent::http
