// Counts of TCP sockets by state from "ss", for the TCP state collector; parsing is split out
// for tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "sys/command.h"

namespace agent::sys {

// The shell text of the pipeline "first|rest" that fails when first fails: a plain pipeline
// ends with the status of its last command alone, so a missing, killed or failing first
// command would read as an empty listing. The status is rest's when that is not 0, else
// first's; the standard output is rest's.
std::string CheckedPipeline(std::string_view first, std::string_view rest);

// Counts the sockets of every state in one line each: "<state> <count>".
inline const std::string kSocketStatCmd =
    CheckedPipeline("ss -tan", "awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'");

// The counts of "ESTAB", "TIME-WAIT" and "CLOSE-WAIT" in the output of kSocketStatCmd, each 0
// unless a line reports it. A line beginning with one of them sets it to its second word (0
// when that is not a number); lines of fewer than two words and other states are ignored.
std::map<std::string, double> ParseSocketStatSummary(std::string_view text);

// Runs kSocketStatCmd through run (3-second time-out) and parses its output. A failed or
// timed-out run, ss's own failure included, logs at ERROR (see CheckRun) and gives its error.
// Thread-safe when run is.
[[nodiscard]] base::Result<std::map<std::string, double>> SocketStatSummary(const ShellRunner& run);

}  // namespace agent::sys
