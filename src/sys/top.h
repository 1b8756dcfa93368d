// The busiest processes as "top" lists them, with their open descriptors, for the top-process
// collector; picking the rows out of the listing is split out for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "sys/command.h"

namespace agent::sys {

// One listed process.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // command name, completed from /proc when top cut it
  std::string User;
  double Cpu = 0;   // %CPU as top shows it
  double Mem = 0;   // %MEM as top shows it
  double File = 0;  // entries of /proc/<pid>/fd, "." and ".." included
  bool operator==(const TopUsage&) const = default;
};

// The listing the rows come from.
inline constexpr char kTopCmd[] = "top -bn1|head -20";

// The words of one process row that Top uses.
struct TopRow {
  std::string Pid, User, Cpu, Mem, Command;  // words 1, 2, 9, 10 and 12
  bool operator==(const TopRow&) const = default;
};

// The rows Top tries, in order: after the line holding "PID USER", the first five rows of at
// least 12 words whose 12th word (the command) is not exactly "top".
std::vector<TopRow> ParseTopRows(std::string_view text);

// The shell command lines run per process. pid is a number, so nothing else can reach the shell.
std::string FdCountCmd(uint32_t pid);      // "ls -f /proc/<pid>/fd/|wc -l"
std::string ProcessNameCmd(uint32_t pid);  // "grep 'Name:' /proc/<pid>/status |awk '{print $2}'"

// name, or when it ends with "+" (cut by top) the Name: of /proc/<pid>/status read through run
// (5-second time-out); name unchanged when that run fails or gives nothing.
std::string postProcessName(const std::string& name, uint32_t pid, const ShellRunner& run);

// Runs kTopCmd through run (5-second time-out) and, for each row ParseTopRows gives, counts the
// process's descriptors through run. A failed listing gives its error (see CheckRun); a row whose
// pid or figures do not parse (one ERROR line) or whose count fails is left out. Thread-safe
// when run is.
[[nodiscard]] base::Result<std::vector<TopUsage>> Top(const ShellRunner& run);

}  // namespace agent::sys
