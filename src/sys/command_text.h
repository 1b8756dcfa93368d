// A process's command line as the process listings show and match it, and the lookup of the
// processes whose command line matches a regular expression.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "sys/process.h"

namespace agent::sys {

// The most of a /proc/<pid>/cmdline read per process; text beyond it is never matched.
inline constexpr size_t kMaxCommandText = size_t{128} << 10;

// The command text of a process: the arguments of its raw cmdline text joined by blanks (trailing
// NULs dropped, so trailing empty arguments vanish), each control byte (below 0x20, and 0x7f)
// shown as "?"; with no arguments "[<comm>]", and "[<comm>] <defunct>" for a zombie.
std::string CommandText(std::string_view cmdline, const PidStat& st);

// The command text of pid (its stat is read only when the cmdline is empty). An error, holding
// "no such file or directory", when the process has gone.
base::Result<std::string> ReadCommandText(const ProcReader& reader, int32_t pid);

// The pids, ascending, whose command text re finds anywhere in (partial match). Processes that
// end meanwhile are left out; an error only when /proc cannot be listed.
base::Result<std::vector<int32_t>> PidsMatching(const ProcReader& reader, const re2::RE2& re);

// How a pattern is compiled for PidsMatching: POSIX extended syntax, "." matching a line end,
// "^" and "$" only at the ends of the text.
base::Result<std::unique_ptr<re2::RE2>> CompileCommandPattern(const std::string& pattern);

}  // namespace agent::sys
