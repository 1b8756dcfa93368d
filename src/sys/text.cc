// Text helpers of the parsers.
#include "sys/text.h"

#include <charconv>
#include <cmath>

namespace agent::sys {
namespace {

// The white space of the C locale, without a call per byte.
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename T>
bool parseInt(std::string_view w, T& out) {
  if (w.empty()) return false;
  const char* end = w.data() + w.size();
  auto [p, ec] = std::from_chars(w.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  FieldsInto(line, out);
  return out;
}

void FieldsInto(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
}

bool ParseU64(std::string_view w, uint64_t& out) { return parseInt(w, out); }
bool ParseI64(std::string_view w, int64_t& out) { return parseInt(w, out); }

bool ParseDouble(std::string_view w, double& out) {
  // One sign at most: from_chars reads a "-" itself, so a "+" is taken off only before a digit
  // or a point ("+-1" is no number).
  if (w.size() > 1 && w.front() == '+' && (w[1] == '.' || (w[1] >= '0' && w[1] <= '9'))) {
    w.remove_prefix(1);
  }
  if (w.empty()) return false;
  double v = 0;
  const char* end = w.data() + w.size();
  auto [p, ec] = std::from_chars(w.data(), end, v);
  // "nan", "inf" and "infinity" read as numbers too, but a figure is always finite.
  if (ec != std::errc() || p != end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::string_view TrimSpace(std::string_view w) {
  while (!w.empty() && space(w.front())) w.remove_prefix(1);
  while (!w.empty() && space(w.back())) w.remove_suffix(1);
  return w;
}

}  // namespace agent::sys
