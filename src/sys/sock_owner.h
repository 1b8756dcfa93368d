// Who holds a TCP socket: the lookup by four-tuple (netlink first, /proc/net/tcp and tcp6 when
// netlink fails or finds nothing), and whether this process holds a socket itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/root.h"
#include "base/status.h"
#include "sys/tcp_table.h"

namespace agent::sys {

// The socket with four-tuple t: DiagFindTcp, and ProcFindTcp over root when that gives an error
// or no socket (a missing TCP diagnostics module also reports none). When netlink failed, its
// error is stored in *netlinkError (cleared otherwise). An error only when both failed; nullopt
// when neither found the socket.
[[nodiscard]] base::Result<std::optional<TcpSocket>> FindTcpSocket(
    const base::Root& root, const TcpTuple& t, std::string* netlinkError = nullptr);

// Links of /proc/self/fd read at the most per look (the kernel's default ceiling of descriptors
// a process may hold).
inline constexpr size_t kMaxFdLinks = 1024 * 1024;

// True when one of root's /proc/self/fd links reads "socket:[<inode>]". An error when the
// directory cannot be read or holds more than maxLinks links.
[[nodiscard]] base::Result<bool> HoldsSocket(const base::Root& root, uint64_t inode,
                                             size_t maxLinks = kMaxFdLinks);

}  // namespace agent::sys
