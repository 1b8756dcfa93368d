// Who may call which routes. The routes that change settings or show the process's internals
// answer root on this host only; the ingestion routes of the host listener answer programs on
// this host and the networks that http.allow names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::http {

// One accepted connection as the server saw it: the caller's end and ours.
struct Conn {
  std::string remoteAddr;  // the caller's address, IPv4 or IPv6 text
  uint16_t remotePort = 0;
  std::string localAddr;  // the address the caller connected to
  uint16_t localPort = 0;
};

// The owner of the caller's socket on this host.
struct SocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;  // the socket's inode, to tell the agent's own sockets apart; 0: no holder
};

// The surroundings the caller rules consult; tests replace each member.
struct CallerRules {
  // Finds the caller's socket by the connection's four-tuple; nullopt when none is found.
  std::function<std::optional<SocketOwner>(const Conn&)> owner;
  // True when inode is a socket this process holds open (the host's rules also answer true when
  // they cannot tell).
  std::function<bool(uint64_t inode)> ownSocket;
  // The uid the agent runs as.
  uint32_t selfUid = 0;
  // True when addr is an address of one of this host's interfaces.
  std::function<bool(std::string_view addr)> hostAddress;
  // The CIDR blocks of http.allow; read at each call.
  std::function<std::vector<std::string>()> allow;
};

// The rules over this host: the kernel's socket-diagnostics lookup (/proc/net/tcp and tcp6
// when it fails or finds nothing), /proc/self/fd, geteuid(), the interface addresses and the
// running configuration's http.allow. Sockets that no process holds (time-wait, orphaned) are
// not found. Failures are logged; they refuse the caller. Thread-safe; every call looks afresh.
CallerRules HostCallerRules();

// The settings and diagnostics routes ("/debug/zk", "/debug/transfer", "/api/reload",
// "/debug/pprof/..."): the caller is on a loopback address, its socket was found, is held by a
// process (inode not 0) and is owned by uid 0 or by the agent's own uid, and it is not a socket
// of the agent's own process. A rule without its owner or ownSocket member refuses.
bool IsRootCaller(const Conn& c, const CallerRules& rules);

// The ingestion routes of the host listener: the caller is on a loopback address or an address
// of this host, or its address lies in one of the http.allow blocks (blocks that do not parse
// are passed over). A caller address that does not parse is refused.
bool MayIngest(const Conn& c, const CallerRules& rules);

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback ::1 and an IPv4-mapped IPv6
// address of 127.0.0.0/8 (::ffff:127.0.0.1). Anything that does not parse as an address is
// refused.
bool IsLoopbackPeer(std::string_view addr);

}  // namespace agent::http
