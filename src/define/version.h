// The agent's version, printed by -v, reported upstream and served by the API.
#pragma once

#include "define/revision.h"

namespace agent::define {
inline constexpr char kVersion[] = "2.4.2";
}  // namespace agent::define
