// IP addresses and address blocks ("10.0.0.0/8", "2001:db8::/32") as the caller rules and the
// http.allow key read them; IPv4 is held in its IPv4-mapped IPv6 form so both families compare
// alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::config {

// An address as 16 bytes in network order; IPv4 a.b.c.d is held as ::ffff:a.b.c.d.
using IpAddr = std::array<uint8_t, 16>;

// True for the IPv4-mapped form, that is for an IPv4 address.
bool IsV4(const IpAddr& a);
// The IPv4 address a.b.c.d held as ::ffff:a.b.c.d.
IpAddr V4Addr(const std::array<uint8_t, 4>& bytes);

// IPv4 dotted quad or IPv6 text; a bracketed ("[::1]") or zoned ("fe80::1%eth0") IPv6 text is
// read without its decoration. nullopt for anything else (names, trailing text, empty).
std::optional<IpAddr> ParseIpAddr(std::string_view text);

// The addresses whose first `bits` bits (of the 16-byte form) equal those of base.
struct IpBlock {
  IpAddr base{};
  int bits = 0;  // 0..128; an IPv4 block /n has 96 + n
};

// "<address>/<prefix length>" (0-32 for IPv4, 0-128 for IPv6) or a bare address (/32, /128).
// Host bits set below the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8). No brackets, zones,
// signs or white space. nullopt when the text is not such a block.
std::optional<IpBlock> ParseIpBlock(std::string_view text);

// True when addr lies in block.
bool InBlock(const IpBlock& block, const IpAddr& addr);

}  // namespace agent::config
