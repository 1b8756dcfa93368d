// Records of the kernel's log device.
#include "klog/kmsg_record.h"

#include <charconv>
#include <limits>

namespace agent::klog {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next comma-separated field of prefix, removed from it; false when there is none.
bool nextField(std::string_view& prefix, std::string_view& field) {
  if (prefix.data() == nullptr) return false;
  const size_t comma = prefix.find(',');
  field = prefix.substr(0, comma);
  prefix = comma == std::string_view::npos ? std::string_view() : prefix.substr(comma + 1);
  return true;
}

template <typename T>
bool number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void UnescapeKmsg(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hexDigit(text[i + 2]), lo = hexDigit(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

KmsgLine ParseKmsgLine(std::string_view line, KmsgRecord& out) {
  if (!line.empty() && line.front() == ' ') return KmsgLine::kContinuation;
  const size_t semi = line.find(';');
  if (semi == std::string_view::npos) return KmsgLine::kGarbled;
  std::string_view prefix = line.substr(0, semi);
  std::string_view priority, sequence, micros;
  if (!nextField(prefix, priority) || !nextField(prefix, sequence) || !nextField(prefix, micros)) {
    return KmsgLine::kGarbled;
  }
  unsigned prio = 0;
  uint64_t seq = 0;
  int64_t us = 0;
  if (!number(priority, prio) || !number(sequence, seq) || !number(micros, us) || us < 0 ||
      prio > static_cast<unsigned>(std::numeric_limits<int>::max())) {
    return KmsgLine::kGarbled;
  }
  out.facility = static_cast<int>(prio >> 3);
  out.level = static_cast<int>(prio & 7);
  out.sequence = seq;
  out.micros = us;
  UnescapeKmsg(line.substr(semi + 1), out.message);
  return KmsgLine::kRecord;
}

}  // namespace agent::klog
