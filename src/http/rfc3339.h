// Date and time texts of the API: RFC 3339 in local time with the zone offset ("Z" in UTC) and
// the fractional seconds without trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace agent::http {

// t in the process's local zone, fractional seconds to the nanosecond
// ("2024-03-01T12:00:00.5+08:00", "2024-03-01T04:00:00Z" for a whole second in UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace agent::http
