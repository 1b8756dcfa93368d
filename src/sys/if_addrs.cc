// Interface addresses through getifaddrs.
#include "sys/if_addrs.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace agent::sys {

// Walks the getifaddrs list once, copies the raw address bytes of its IPv4 and IPv6 entries in
// list order, passes over other families, and frees the list before returning.
base::Result<std::vector<config::IpAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Result<std::vector<config::IpAddr>>::Error("getifaddrs: " +
                                                            base::ErrnoText(errno));
  }
  std::vector<config::IpAddr> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have an entry without an address, and reading its family would dereference
    // null.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> v4{};
      std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(config::V4Addr(v4));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // Only the 16 address bytes are kept: the scope id of a link-local address is dropped.
      config::IpAddr a{};
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(a);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace agent::sys
