// Records of the kernel's log device.
#include "klog/kmsg_record.h"

#include <cstring>
#include <limits>

namespace agent::klog {
namespace {

// Returns -1 for anything but a hex digit, so the caller can tell a bad digit from the value 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view KmsgMessage(std::string_view text, std::string& out) {
  if (text.find('\\') == std::string_view::npos) return text;
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both digits exist; a cut-off or malformed escape falls through and is
    // copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hexDigit(text[i + 2]), lo = hexDigit(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        // "\x5c" gives 5 * 16 + 12 = 92, a backslash. It goes straight to out and is not scanned
        // again as the start of another escape.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

KmsgLine ParseKmsgLine(std::string_view line, KmsgRecord& out) {
  if (!line.empty() && line.front() == ' ') return KmsgLine::kContinuation;
  // One pass over the three numbers; the rest of the prefix is looked through for its ";".
  const char* p = line.data();
  const char* const end = p + line.size();
  uint64_t fields[3] = {0, 0, 0};
  for (int f = 0; f < 3; ++f) {
    const char* start = p;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Tested before multiplying, because unsigned overflow would wrap silently: after
      // 1844674407370955161 a digit 5 still fits, a 6 does not.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return KmsgLine::kGarbled;
      v = v * 10 + digit;
    }
    if (p == start || p == end) return KmsgLine::kGarbled;
    // Only the third number may be followed directly by ";". That ";" is not skipped, so the
    // search below still finds it.
    if (*p != ',' && !(f == 2 && *p == ';')) return KmsgLine::kGarbled;
    fields[f] = v;
    if (*p == ',') ++p;
  }
  // Checked before out is touched, so the narrowing casts below keep their values and a garbled
  // line leaves out unchanged.
  if (fields[0] > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      fields[2] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return KmsgLine::kGarbled;
  }
  const void* semi = std::memchr(p, ';', static_cast<size_t>(end - p));
  if (semi == nullptr) return KmsgLine::kGarbled;
  const char* text = static_cast<const char*>(semi) + 1;
  // Priority 30 splits into facility 3 and level 6.
  out.facility = static_cast<int>(fields[0] >> 3);
  out.level = static_cast<int>(fields[0] & 7);
  out.sequence = fields[1];
  out.micros = static_cast<int64_t>(fields[2]);
  out.text = std::string_view(text, static_cast<size_t>(end - text));
  return KmsgLine::kRecord;
}

}  // namespace agent::klog
