// The configuration written out as JSON for the API: every key of the table, zero values
// included, the plugin block under "Plugin", secrets masked.
#pragma once

#include <string>

#include "config/config.h"

namespace agent::config {

// One JSON object in the table's key order. A set transfer.token shows as "******", an unset
// one as "". Empty lists show as [].
std::string DumpConfig(const GlobalConfig& cfg);

}  // namespace agent::config
