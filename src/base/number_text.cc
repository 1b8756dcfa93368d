// Shortest round-trip text of a double.
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace agent::base {

bool AppendShortestDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
    const ptrdiff_t n = end - buf;
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, end);
  return true;
}

}  // namespace agent::base
