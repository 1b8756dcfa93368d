// TCP sockets as the kernel lists them in /proc/net/tcp and /proc/net/tcp6 (and UDP ones in udp,
// udp6, of the same layout), and the lookup of one socket there by its four-tuple; parsing is
// split out for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "base/status.h"
#include "config/ip_block.h"

namespace agent::sys {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped form.
struct TcpEndpoint {
  config::IpAddr addr{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// A socket's own end (local) and its peer's end (remote).
struct TcpTuple {
  TcpEndpoint local, remote;
  bool operator==(const TcpTuple&) const = default;
};

// One TCP socket: its ends, its state (1 established ... 10 listen, 6 time-wait), the uid that
// created it and its inode (0 when no process holds it: time-wait and orphaned sockets).
struct TcpSocket {
  TcpTuple ends;
  int state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
  bool operator==(const TcpSocket&) const = default;
};

// Lines read from /proc/net/tcp and tcp6 together at the most per lookup; a table that has more
// fails the lookup rather than keep the caller waiting.
inline constexpr size_t kProcNetTcpMaxLines = 256 * 1024;

// Reads the socket tables at paths (/proc/net/tcp, tcp6, udp and udp6 share one layout) in turn,
// line by line with the headings, handing each line to each until each returns false. A table
// that cannot be opened is passed over when another can be; an error when none can be opened or
// when a read fails.
[[nodiscard]] base::Status ForEachProcNetLine(
    const std::vector<std::string>& paths,
    const std::function<bool(const std::string& path, std::string_view line)>& each);

// One socket line of /proc/net/tcp or tcp6 (or udp, udp6, whose states are 7 unconnected and 1
// connected): "sl: local remote st queues timer retransmits uid timeout inode ...", the
// addresses in hex of each 32-bit word in network byte order, the ports and the state in hex.
// nullopt for the heading and for a line that does not read that way.
std::optional<TcpSocket> ParseProcNetTcpLine(std::string_view line);

// The socket whose own end is t.local and whose peer is t.remote, from root's /proc/net/tcp and
// tcp6: an IPv4 tuple is looked for in both (an IPv6 socket connected over IPv4 is listed in
// tcp6 with mapped addresses), an IPv6 one in tcp6. nullopt when no line matches; an error when
// no table could be read, or when more than maxLines lines were read without a match.
[[nodiscard]] base::Result<std::optional<TcpSocket>> ProcFindTcp(
    const base::Root& root, const TcpTuple& t, size_t maxLines = kProcNetTcpMaxLines);

}  // namespace agent::sys
