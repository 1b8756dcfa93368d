// The agent's version, printed by -v, reported upstream and served by the API.
#pragma once

#include "base/revision.h"

namespace agent::base {
inline constexpr char kVersion[] = "2.4.2";
}  // namespace agent::base
