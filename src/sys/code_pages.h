// The agent's resident code pages: after start-up, code that only start-up ran (library
// initialisation, the first pass of every path) stays mapped for the process's life although it
// is never run again. Dropping the process's mappings of its executable, unwritten file pages
// lets only the code in use come back, with the same bytes read again from the page cache.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace agent::sys {

struct CodeRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The executable, private, file-backed mappings of a /proc/<pid>/maps text: the program's and
// its libraries' code. Never writable ones, anonymous ones or the kernel's [vdso]/[vsyscall].
std::vector<CodeRange> CodeRanges(std::string_view maps);

// Drops this process's resident pages of those mappings (they fault back in when run); returns
// how many mappings it dropped, or -1 when /proc/self/maps cannot be read.
int DropResidentCode();

}  // namespace agent::sys
