// The JSON views of the collectors' internal tables served by "/api/cache".
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "funcs/diskio.h"
#include "sys/proc_stat.h"

namespace agent::http {

// Device name -> [newest, previous], each a DiskStats object keyed by its field names in field
// order (TS as an RFC 3339 local time) or null when absent.
std::string DiskStatsJson(const std::map<std::string, funcs::DiskPair>& table);
// [newest, previous], each a ProcStat object (Cpus: CPU name -> CpuUsage) or null when absent.
std::string ProcStatsJson(const std::array<std::optional<sys::ProcStat>, 2>& snaps);

}  // namespace agent::http
