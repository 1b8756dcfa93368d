// Checking the host and port of a name-service node.
#include "nameservice/node_address.h"

#include <arpa/inet.h>

#include <string_view>

#include "log/excerpt.h"

namespace agent::nameservice {
namespace {

// Decides from the text alone whether a host and port may be dialled; no name is resolved.
// CheckNodeAddress tests the port range first, then validHost sends text made only of digits and
// dots to dottedQuad and tries the rest as a host name, then as a bracketed IPv6 literal.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four groups of 1 to 3 digits, each at most 255.
bool dottedQuad(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // Reading up to four digits lets the check below see a group that is too long: "1234" stops
    // with digits at 4 and is refused, and value cannot pass 9999.
    while (i < s.size() && isDigit(s[i]) && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    // Text after a fourth group ends here, as in "1.2.3.4.5". A trailing dot, as in "1.2.3.", goes
    // round again, finds no digits and is refused.
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool hostName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostName) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    // For the last label dot is npos, and substr cuts the huge count down to the end of s. In
    // "a..b" the second label is empty and refused.
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool bracketedIpv6(const std::string& s) {
  // The shortest form that can pass is "[::]", four characters.
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, s.substr(1, s.size() - 2).c_str(), &addr) == 1;
}

bool validHost(const std::string& host) {
  // Digits and dots alone are an address, never a name: "999.1.1.1" is refused.
  if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
    return dottedQuad(host);
  }
  return hostName(host) || bracketedIpv6(host);
}

}  // namespace

base::Status CheckNodeAddress(const std::string& host, uint32_t port) {
  if (port >= 1 && port <= 65535 && validHost(host)) return base::Status::Ok();
  return base::Status::Error("invalid address " + log::Excerpt(host, kMaxHostName + 2) + ":" +
                             std::to_string(port));
}

}  // namespace agent::nameservice
