// The redirect address rule over 16-byte addresses (IPv4 as v4-mapped IPv6).
#include "http_client/address_rule.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errno_text.h"

namespace agent::http_client {
namespace {

using Bytes = std::array<unsigned char, 16>;

Bytes mapped(const in_addr& v4) {
  Bytes b{};
  b[10] = b[11] = 0xff;
  std::memcpy(b.data() + 12, &v4, 4);
  return b;
}

// The address in text (an IPv6 zone "%eth0" ignored), nullopt when it is none.
std::optional<Bytes> parse(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &v6) == 1) {
    Bytes b{};
    std::memcpy(b.data(), &v6, 16);
    return b;
  }
  return std::nullopt;
}

bool isMapped(const Bytes& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// "::" followed by one byte: "::" itself for 0, "::1" for 1.
bool isShortV6(const Bytes& b, unsigned char last) {
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == last;
}

// The kind of an address that no rule lets through, nullopt for the rest. Mapped addresses are
// judged by their last four bytes alone.
std::optional<std::string> kindRefusal(const Bytes& b) {
  if (isMapped(b)) {
    if (b[12] == 127) return "a loopback address";
    if (b[12] == 169 && b[13] == 254) return "a link-local address";
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) return "the unspecified address";
    return std::nullopt;
  }
  if (isShortV6(b, 1)) return "a loopback address";
  if (isShortV6(b, 0)) return "the unspecified address";
  // The mask keeps the top two bits of the second byte, so fe80 through febf match, while fec0 (c0
  // & c0 = c0) does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RedirectRefusal(const std::string& address,
                                           const std::vector<std::string>& own) {
  const auto b = parse(address);
  if (!b) return "not an address";
  if (auto why = kindRefusal(*b)) return why;
  for (const std::string& o : own) {
    // Compared as bytes, so different spellings of one IPv6 address match. An entry of own that
    // does not parse is nullopt and never equals b, which holds a value here.
    if (parse(o) == b) return "an address of this host";
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Status::Error("cannot read this host's addresses: " + base::ErrnoText(errno));
  }
  // Frees the list on every way out from here on.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    }
    // Other address families leave addr null and are skipped.
    if (addr != nullptr && ::inet_ntop(a->ifa_addr->sa_family, addr, text, sizeof text)) {
      out.emplace_back(text);
    }
  }
  return out;
}

// The interfaces are read once, here; the returned rule keeps its own copy of the list, or of the
// error text, and does not see later changes.
AddressRule RedirectRule() {
  auto own = InterfaceAddresses();
  if (!own.ok()) {
    const std::string why = "an address not checked against this host's (" + own.error() + ")";
    return [why](const std::string&) -> std::optional<std::string> { return why; };
  }
  return [own = std::move(own).value()](const std::string& address) {
    return RedirectRefusal(address, own);
  };
}

}  // namespace agent::http_client
