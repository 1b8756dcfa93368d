// Small text helpers shared by the /proc and /sys parsers: white-space fields, line walking and
// strict number parsing (the whole word must be the number).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace agent::sys {

// The words of line, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view line);
// The same into out (cleared first), so that a parser walking many lines reuses one vector.
void FieldsInto(std::string_view line, std::vector<std::string_view>& out);
// Calls fn(line) for every line of text, without its "\n"; a last line without one included.
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}
// Base-10 numbers; false when w is empty, holds anything else or is out of range.
bool ParseU64(std::string_view w, uint64_t& out);
bool ParseI64(std::string_view w, int64_t& out);
// A decimal number as the kernel and configuration files write it ("0.25", "12", "-3e2", "+1"):
// false, with out unchanged, for anything else, for a number beyond the range of a double and
// for "nan" and "inf" in any spelling.
bool ParseDouble(std::string_view w, double& out);
// w without white space at either end.
std::string_view TrimSpace(std::string_view w);

}  // namespace agent::sys
