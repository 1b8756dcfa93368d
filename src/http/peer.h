// Who may use the routes that change settings or expose the process's internals: callers on a
// loopback address only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace agent::http {

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback ::1 and an IPv4-mapped IPv6
// address of 127.0.0.0/8 (::ffff:127.0.0.1). Anything that does not parse as an address is
// refused.
bool IsLoopbackPeer(std::string_view addr);

// The caller's address of a request; tests replace it to play a remote caller.
using PeerFn = std::function<std::string(const httplib::Request&)>;
// The address the connection came from.
std::string RemotePeer(const httplib::Request& req);

}  // namespace agent::http
