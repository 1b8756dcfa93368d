// TCP and UDP sockets through the kernel's socket-diagnostics netlink (NETLINK_SOCK_DIAG): the
// exact lookup of one TCP socket and the dump of every socket of a family and protocol, each
// answer read through a bounded buffer under a receive time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/status.h"
#include "sys/tcp_table.h"

namespace agent::sys {

// One receive from the kernel; an answer that does not fit is an error. An exact lookup's
// answer is one message of about a hundred bytes.
inline constexpr size_t kDiagReceiveBytes = 16 * 1024;
// One receive of a dump: the kernel fills a dump's datagrams up to the reader's buffer, at most
// 32 KiB each.
inline constexpr size_t kDiagDumpReceiveBytes = 32 * 1024;
// How long one receive waits; the kernel answers a request at once.
inline constexpr std::chrono::milliseconds kDiagReceiveTimeout{1000};

// A socket-diagnostics channel: requests go out, the kernel's datagrams come back. The kernel's
// own in production (OpenDiagChannel), recorded answers in tests.
class DiagChannel {
 public:
  virtual ~DiagChannel() = default;
  // Sends one request message.
  virtual base::Status Send(std::string_view request) = 0;
  // Receives one datagram into buf and gives its length; an error when none comes within the
  // time-out, when it does not fit buf or when it came from anyone but the kernel.
  virtual base::Result<size_t> Receive(std::span<char> buf) = 0;
};

// A netlink socket of its own under kDiagReceiveTimeout; an error when it cannot be opened.
[[nodiscard]] base::Result<std::unique_ptr<DiagChannel>> OpenDiagChannel();

// The socket whose own end is t.local and whose peer is t.remote, looked up by the kernel by
// that four-tuple (an IPv4 tuple as IPv4, which also finds IPv6 sockets connected over IPv4).
// nullopt when the kernel reports no such socket, which it also does when its TCP diagnostics
// module is missing. An error when netlink cannot be opened, refuses the request, stays silent
// past the time-out or answers with anything but that one socket. Thread-safe: every call uses
// a netlink socket of its own.
[[nodiscard]] base::Result<std::optional<TcpSocket>> DiagFindTcp(const TcpTuple& t);

// Asks ch for every socket of family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP) in any state, from listening and unconnected to time-wait and connection
// requests, and hands each to each in the kernel's order until the dump's end. Messages of
// another request (seq) are passed over. An error when the kernel refuses the dump (no such
// diagnostics module: "No such file or directory"), on a message that does not read as one, or
// when a receive fails; sockets handed over before it stand.
[[nodiscard]] base::Status DiagDump(DiagChannel& ch, uint8_t family, uint8_t protocol, uint32_t seq,
                                    const std::function<void(const TcpSocket&)>& each);

}  // namespace agent::sys
