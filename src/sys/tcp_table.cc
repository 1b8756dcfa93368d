// /proc/net/tcp, tcp6, udp and udp6 reader.
#include "sys/tcp_table.h"

#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

// Exactly w.size() hex digits, at most 8.
bool parseHex32(std::string_view w, uint32_t& out) {
  // Eight digits fill 32 bits exactly, so the shifts below never push a digit out.
  if (w.empty() || w.size() > 8) return false;
  uint32_t v = 0;
  for (char c : w) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    // Each digit moves the earlier ones up four bits: "1F90" goes 1, 31, 505, 8080.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address as the number its network-order bytes make on this host, so the word's
// bytes in memory are the address bytes.
bool parseEndpoint(std::string_view w, TcpEndpoint& out) {
  const size_t colon = w.find(':');
  // Exactly four digits must follow the colon, which keeps the port within 65535 and makes the
  // narrowing cast below lossless.
  if (colon == std::string_view::npos || w.size() - colon - 1 != 4) return false;
  const std::string_view hex = w.substr(0, colon);
  uint32_t port = 0;
  if (!parseHex32(w.substr(colon + 1), port)) return false;
  if (hex.size() == 8) {
    uint32_t word = 0;
    if (!parseHex32(hex, word)) return false;
    std::array<uint8_t, 4> v4{};
    // Copying the bytes undoes the kernel's printing on either byte order: on a little-endian host
    // "0100007F" becomes 0x0100007F, whose bytes in memory are 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(v4.data(), &word, 4);
    out.addr = config::V4Addr(v4);
  } else if (hex.size() == 32) {
    // Byte order applies within each word, so the address is converted eight digits at a time and
    // not as one long number.
    for (size_t i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!parseHex32(hex.substr(i * 8, 8), word)) return false;
      std::memcpy(out.addr.data() + i * 4, &word, 4);
    }
  } else {
    return false;
  }
  out.port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

std::optional<TcpSocket> ParseProcNetTcpLine(std::string_view line) {
  const auto f = Fields(line);
  // The heading's first word has no colon at its end, which is how it is told from a socket line.
  // Ten words are needed because the inode is read from f[9].
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  TcpSocket s;
  uint32_t state = 0;
  uint64_t uid = 0;
  // Words 4 to 6 (queues, timer, retransmits) are not read. The uid is parsed as 64 bits and then
  // checked against 32, so a larger one rejects the line instead of wrapping.
  if (!parseEndpoint(f[1], s.ends.local) || !parseEndpoint(f[2], s.ends.remote) ||
      f[3].size() != 2 || !parseHex32(f[3], state) || !ParseU64(f[7], uid) || uid > UINT32_MAX ||
      !ParseU64(f[9], s.inode)) {
    return std::nullopt;
  }
  s.state = static_cast<int>(state);
  s.uid = static_cast<uint32_t>(uid);
  return s;
}

base::Status ForEachProcNetLine(
    const std::vector<std::string>& paths,
    const std::function<bool(const std::string& path, std::string_view line)>& each) {
  size_t readable = 0;
  std::string firstError;
  for (const std::string& path : paths) {
    file::LineReader in(path);
    if (!in.status().ok()) {
      // Kept for the case where no table opens; once one does, this error is dropped.
      if (firstError.empty()) firstError = in.status().message();
      continue;
    }
    ++readable;
    std::string line;
    for (;;) {
      auto more = in.ReadLine(line);
      if (!more.ok()) return base::Status::Error(path + ": " + more.error());
      if (!*more) break;
      // A false ends the whole walk, later paths included, and still gives Ok, so a callback that
      // stops because of a problem must record it itself.
      if (!each(path, line)) return base::Status::Ok();
    }
  }
  if (readable == 0) return base::Status::Error(firstError);
  return base::Status::Ok();
}

base::Result<std::optional<TcpSocket>> ProcFindTcp(const base::Root& root, const TcpTuple& t,
                                                   size_t maxLines) {
  using R = base::Result<std::optional<TcpSocket>>;
  const bool v4 = config::IsV4(t.local.addr) && config::IsV4(t.remote.addr);
  std::vector<std::string> tables;
  if (v4) tables.push_back(root.Proc("net/tcp"));
  tables.push_back(root.Proc("net/tcp6"));
  size_t lines = 0;
  std::optional<TcpSocket> found;
  std::string tooLong;
  auto read = ForEachProcNetLine(tables, [&](const std::string& path, std::string_view line) {
    // The count runs across both tables and includes their headings. With maxLines 2, the third
    // line stops the walk before it is parsed.
    if (++lines > maxLines) {
      tooLong = path + ": more than " + std::to_string(maxLines) + " socket lines";
      return false;
    }
    auto s = ParseProcNetTcpLine(line);
    if (s && s->ends == t) found = *s;
    return !found;
  });
  if (!read.ok()) return R::Error(read.message());
  // A walk stopped by the limit also reads as Ok, so without this check it would pass for "no such
  // socket".
  if (!tooLong.empty()) return R::Error(tooLong);
  return found;
}

}  // namespace agent::sys
