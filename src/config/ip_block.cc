// Address and block parsing over inet_pton, and the prefix comparison.
#include "config/ip_block.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace agent::config {
namespace {

// Strict text of one address: a dotted quad or IPv6, nothing around it.
std::optional<IpAddr> parsePlain(const std::string& text) {
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return V4Addr(v4);
  IpAddr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

}  // namespace

bool IsV4(const IpAddr& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kMapped, sizeof kMapped) == 0;
}

IpAddr V4Addr(const std::array<uint8_t, 4>& bytes) {
  IpAddr a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, bytes.data(), 4);
  return a;
}

std::optional<IpAddr> ParseIpAddr(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // inet_pton takes no zone, so fe80::1%eth0 is cut to fe80::1 first.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  return parsePlain(s);
}

std::optional<IpBlock> ParseIpBlock(std::string_view text) {
  // Without a slash this is npos: substr then takes the whole text and bits keeps the full width.
  const size_t slash = text.find('/');
  auto addr = parsePlain(std::string(text.substr(0, slash)));
  if (!addr) return std::nullopt;
  // A mapped IPv6 text (::ffff:10.0.0.0/104) takes IPv6 prefix lengths; a dotted quad IPv4 ones.
  const bool dotted = text.substr(0, slash).find(':') == std::string_view::npos;
  const int width = dotted ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    // Three digits at most keep the sum below at 999 or less, so it cannot overflow.
    if (len.empty() || len.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > width) return std::nullopt;
  }
  IpBlock b{*addr, bits + (dotted ? 96 : 0)};
  for (int i = b.bits; i < 128; ++i) b.base[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return b;
}

bool InBlock(const IpBlock& block, const IpAddr& addr) {
  const int whole = block.bits / 8, rest = block.bits % 8;
  if (std::memcmp(block.base.data(), addr.data(), whole) != 0) return false;
  // Must come before the partial byte is read: with bits 128, whole is 16, one past the last byte.
  if (rest == 0) return true;
  // The cast keeps the low byte. With rest 3, 0xff00 >> 3 is 0x1fe0, so the mask is 0xe0, the top
  // three bits.
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return (block.base[whole] & mask) == (addr[whole] & mask);
}

}  // namespace agent::config
