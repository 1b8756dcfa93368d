// The loopback rule for callers of the debug and profiling routes.
#include "http/peer.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstring>

namespace agent::http {

bool IsLoopbackPeer(std::string_view addr) {
  std::string text(addr);
  // A bracketed or zoned IPv6 text ("[::1]", "fe80::1%eth0") is read without its decoration.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string RemotePeer(const httplib::Request& req) { return req.remote_addr; }

// Placeholders until the owner lookup lands: the loopback rule for both.
CallerRules HostCallerRules() { return {}; }

bool IsRootCaller(const Conn& c, const CallerRules&) { return IsLoopbackPeer(c.remoteAddr); }

bool MayIngest(const Conn& c, const CallerRules&) { return IsLoopbackPeer(c.remoteAddr); }

}  // namespace agent::http
