// How the API answers: the two content types, JSON and plain-text answers, and reading a
// request body up to the agent's bound.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::http {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// The largest request body read (64 MiB); a longer one is refused with the route's own
// "Error data" answer.
inline constexpr size_t kMaxBody = size_t{64} << 20;

void AnswerJson(httplib::Response& res, int status, std::string json);
void AnswerText(httplib::Response& res, int status, std::string text);
// A JSON string value ("\"No this Map\"").
std::string JsonString(std::string_view s);

// The whole body of a request routed with a content reader. Fails for a body over max (also
// when its Content-Length alone says so; such a body is read and dropped by the server, so the
// connection stays usable) and when the connection breaks or times out mid-body.
[[nodiscard]] base::Result<std::string> ReadBody(const httplib::Request& req,
                                                 const httplib::ContentReader& reader,
                                                 size_t max = kMaxBody);

}  // namespace agent::http
