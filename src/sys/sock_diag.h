// TCP sockets through the kernel's socket-diagnostics netlink (NETLINK_SOCK_DIAG): one request,
// its answer read through a bounded buffer under a receive time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/status.h"
#include "sys/tcp_table.h"

namespace agent::sys {

// One receive from the kernel; an answer that does not fit is an error. An exact lookup's
// answer is one message of about a hundred bytes.
inline constexpr size_t kDiagReceiveBytes = 16 * 1024;
// How long one receive waits; the kernel answers a request at once.
inline constexpr std::chrono::milliseconds kDiagReceiveTimeout{1000};

// The socket whose own end is t.local and whose peer is t.remote, looked up by the kernel by
// that four-tuple (an IPv4 tuple as IPv4, which also finds IPv6 sockets connected over IPv4).
// nullopt when the kernel reports no such socket, which it also does when its TCP diagnostics
// module is missing. An error when netlink cannot be opened, refuses the request, stays silent
// past the time-out or answers with anything but that one socket. Thread-safe: every call uses
// a netlink socket of its own.
[[nodiscard]] base::Result<std::optional<TcpSocket>> DiagFindTcp(const TcpTuple& t);

}  // namespace agent::sys
