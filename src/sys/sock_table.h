// The host's TCP and UDP sockets of one pass, as the TCP state counts and the port checks read
// them: one socket-diagnostics dump, or /proc/net's tables when netlink fails; bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/root.h"
#include "base/status.h"
#include "sys/sock_diag.h"

namespace agent::sys {

// Sockets a table holds at the most; those beyond are only counted (SockTable::truncated).
inline constexpr size_t kSockTableMaxSockets = 256 * 1024;

enum class SockProtocol : uint8_t { kTcp, kUdp };

// One socket: its protocol, its state (TCP: 1 established ... 6 time-wait, 8 close-wait, 10
// listen; UDP: 7 unconnected, 1 connected) and its own port.
struct SockEntry {
  SockProtocol protocol = SockProtocol::kTcp;
  uint8_t state = 0;
  uint16_t localPort = 0;
  bool operator==(const SockEntry&) const = default;
};

struct SockTable {
  std::vector<SockEntry> sockets;  // IPv4 and IPv6 alike, at most the reader's bound
  uint64_t truncated = 0;          // sockets listed beyond the bound, not held
};

// Where a table is read: the netlink channel (the kernel's in production) and the root whose
// /proc/net tables stand in when netlink fails.
struct SockSource {
  std::function<base::Result<std::unique_ptr<DiagChannel>>()> open = OpenDiagChannel;
  base::Root root;
};

// Every TCP socket, and with udp every UDP socket, of IPv4 and IPv6 in any state. Each protocol
// is dumped over one netlink channel; when its dump fails (netlink refused, diagnostics module
// missing, a broken answer) what it gave is dropped and that protocol is read from /proc/net/tcp
// and tcp6 (udp and udp6) instead. Sockets beyond maxSockets are counted as truncated, with one
// ERROR line "[sys][ReadSockTable] <n> sockets beyond the bound of <max> left out". An error,
// naming both failures, only when netlink and the tables both fail for a protocol.
[[nodiscard]] base::Result<SockTable> ReadSockTable(const SockSource& src, bool udp,
                                                    size_t maxSockets = kSockTableMaxSockets);

}  // namespace agent::sys
