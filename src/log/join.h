// Joins operands with single blanks, the message form of the print-style log entry points.
#pragma once

#include <sstream>
#include <string>

namespace agent::log {

template <typename... A>
std::string JoinBlank(const A&... a) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << a, first = false), ...);
  return os.str();
}

}  // namespace agent::log
