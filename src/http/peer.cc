// Caller rules of the routes: the loopback rule, the owner of a loopback caller's socket, and
// the addresses allowed to push samples.
#include "http/peer.h"

#include <unistd.h>

#include <atomic>

#include "base/root.h"
#include "config/config.h"
#include "config/ip_block.h"
#include "log/log.h"
#include "sys/if_addrs.h"
#include "sys/sock_owner.h"

namespace agent::http {
namespace {

// The caller's socket as this host holds it: its own end is the caller's address and port, its
// peer is ours.
std::optional<sys::TcpTuple> callerTuple(const Conn& c) {
  // Both ends must parse, because the socket is looked up by the full four-tuple.
  auto remote = config::ParseIpAddr(c.remoteAddr);
  auto local = config::ParseIpAddr(c.localAddr);
  if (!remote || !local) return std::nullopt;
  return sys::TcpTuple{{*remote, c.remotePort}, {*local, c.localPort}};
}

std::optional<SocketOwner> hostOwner(const Conn& c) {
  auto t = callerTuple(c);
  if (!t) return std::nullopt;
  // Shared by all calls in the process; exchange lets just one thread log the warning, however
  // many lookups fail this way.
  static std::atomic<bool> netlinkWarned{false};
  std::string netlinkError;
  auto s = sys::FindTcpSocket(base::Root(), *t, &netlinkError);
  if (!netlinkError.empty() && !netlinkWarned.exchange(true)) {
    log::WARN("[http][callerOwner] socket diagnostics failed, reading /proc/net/tcp instead:",
              netlinkError);
  }
  if (!s.ok()) {
    log::WARN("[http][callerOwner] owner of", c.remoteAddr + ":" + std::to_string(c.remotePort),
              "not found:", s.error());
    return std::nullopt;
  }
  // A successful lookup can still find no socket, or one with inode 0. Both become nullopt, so
  // IsRootCaller refuses the caller.
  if (!s->has_value() || (*s)->inode == 0) return std::nullopt;
  return SocketOwner{(*s)->uid, (*s)->inode};
}

bool hostOwnSocket(uint64_t inode) {
  auto held = sys::HoldsSocket(base::Root(), inode);
  if (held.ok()) return *held;
  log::WARN("[http][ownSocket]", held.error());
  return true;  // cannot tell: treat it as the agent's own, which refuses the caller
}

bool hostAddress(std::string_view addr) {
  auto a = config::ParseIpAddr(addr);
  if (!a) return false;
  auto list = sys::InterfaceAddrs();
  if (!list.ok()) {
    log::WARN("[http][hostAddress]", list.error());
    return false;
  }
  // Compares parsed addresses rather than text, so two spellings of one IPv6 address match.
  for (const config::IpAddr& mine : *list) {
    if (mine == *a) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackPeer(std::string_view addr) {
  auto a = config::ParseIpAddr(addr);
  if (!a) return false;
  if (config::IsV4(*a)) return (*a)[12] == 127;
  static constexpr config::IpAddr kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *a == kLoopback6;
}

CallerRules HostCallerRules() {
  CallerRules r;
  r.owner = hostOwner;
  r.ownSocket = hostOwnSocket;
  // Read once, when the rules are built, while the function members look at the host again on each
  // call.
  r.selfUid = ::geteuid();
  r.hostAddress = hostAddress;
  // Returns a copy of the list, so MayIngest can walk it without holding on to the configuration
  // object.
  r.allow = [] { return config::Get()->Http.Allow; };
  return r;
}

bool IsRootCaller(const Conn& c, const CallerRules& rules) {
  // The cheap address test comes first, so a remote caller costs no socket lookup.
  if (!IsLoopbackPeer(c.remoteAddr) || !rules.owner || !rules.ownSocket) return false;
  const auto o = rules.owner(c);
  if (!o || o->inode == 0) return false;
  // With the agent running as uid 500, callers of uid 0 and 500 pass and uid 1000 is refused.
  if (o->uid != 0 && o->uid != rules.selfUid) return false;
  // A connection the agent opened to itself carries the agent's own uid and passes the test above;
  // only the inode tells it apart. The result is negated, so hostOwnSocket answering true on
  // failure means refusal.
  return !rules.ownSocket(o->inode);
}

bool MayIngest(const Conn& c, const CallerRules& rules) {
  const auto a = config::ParseIpAddr(c.remoteAddr);
  if (!a) return false;
  // Loopback callers pass before any member of rules is consulted, so they are accepted even when
  // allow and hostAddress are unset.
  if (IsLoopbackPeer(c.remoteAddr)) return true;
  if (rules.allow) {
    for (const std::string& text : rules.allow()) {
      const auto block = config::ParseIpBlock(text);
      if (block && config::InBlock(*block, *a)) return true;
    }
  }
  // Covers a program on this host that connects through an interface address instead of loopback.
  // It comes last because it lists the interfaces again on each call; without the member the
  // caller is refused.
  return rules.hostAddress && rules.hostAddress(c.remoteAddr);
}

}  // namespace agent::http
