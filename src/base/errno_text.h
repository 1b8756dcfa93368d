// The text of an errno value ("No such file or directory"), the same in every thread.
#pragma once

#include <string>
#include <system_error>

namespace agent::base {

inline std::string ErrnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

}  // namespace agent::base
