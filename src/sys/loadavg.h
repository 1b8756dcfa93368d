// Reads /proc/loadavg: the 1, 5 and 15 minute load averages; parsing is split out for tests.
#pragma once

#include <string_view>

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0, Avg5min = 0, Avg15min = 0;
  bool operator==(const Loadavg&) const = default;
};

// The first three words of the text as doubles; the first word that is missing or does not
// parse is the error.
base::Result<Loadavg> ParseLoadAvg(std::string_view text);
// Reads root's /proc/loadavg and parses it.
base::Result<Loadavg> LoadAvg(const base::Root& root);

}  // namespace agent::sys
