// Bodies from outside as log text: cut to a bounded excerpt, token values masked and control
// bytes escaped, so that a body can neither flood the log, show a secret nor start a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::log {

// The most of a body an excerpt shows.
inline constexpr size_t kExcerptBytes = 1024;

// Up to limit bytes of body (fewer rather than part of a UTF-8 character) as Masked shows them,
// followed by "... (<n> bytes)" with the body's whole length when the rest was cut off. A token
// value that starts within the excerpt is masked whole.
std::string Excerpt(std::string_view body, size_t limit = kExcerptBytes);

// The whole body with the value of every "token" key (any letter case; JSON `"token" : "v"` and
// text `token: "v"` or `token: v`) replaced by "******", and "\n", "\r", the other bytes below
// 0x20 and 0x7f written as "\n", "\r" and "\xNN". Other bytes are kept as they are.
std::string Masked(std::string_view body);

}  // namespace agent::log
