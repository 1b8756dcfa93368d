// Socket-diagnostics netlink lookup of one TCP socket.
#include "sys/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_text.h"

namespace agent::sys {
namespace {

using R = base::Result<std::optional<TcpSocket>>;

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The request's four address words: IPv4 in the first word, IPv6 in all four.
void putAddr(const config::IpAddr& a, bool v4, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (v4) {
    std::memcpy(out, a.data() + 12, 4);
  } else {
    std::memcpy(out, a.data(), 16);
  }
}

config::IpAddr getAddr(const __be32 (&in)[4], int family) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> v4{};
    std::memcpy(v4.data(), in, 4);
    return config::V4Addr(v4);
  }
  config::IpAddr a{};
  std::memcpy(a.data(), in, 16);
  return a;
}

// The socket of one SOCK_DIAG_BY_FAMILY answer message.
std::optional<TcpSocket> fromMessage(const inet_diag_msg& m) {
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return std::nullopt;
  TcpSocket s;
  s.ends.local = {getAddr(m.id.idiag_src, m.idiag_family), ntohs(m.id.idiag_sport)};
  s.ends.remote = {getAddr(m.id.idiag_dst, m.idiag_family), ntohs(m.id.idiag_dport)};
  s.state = m.idiag_state;
  s.uid = m.idiag_uid;
  s.inode = m.idiag_inode;
  return s;
}

}  // namespace

base::Result<std::optional<TcpSocket>> DiagFindTcp(const TcpTuple& t) {
  const bool v4 = config::IsV4(t.local.addr) && config::IsV4(t.remote.addr);
  OwnedFd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return R::Error("netlink socket: " + base::ErrnoText(errno));
  timeval tv{};
  tv.tv_sec = kDiagReceiveTimeout.count() / 1000;
  tv.tv_usec = (kDiagReceiveTimeout.count() % 1000) * 1000;
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return R::Error("netlink receive time-out: " + base::ErrnoText(errno));
  }

  constexpr uint32_t kSeq = 1;  // one request per socket
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // an exact lookup, not a dump
  msg.nlh.nlmsg_seq = kSeq;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The kernel looks the socket up as a packet would: idiag_src is the socket's own end.
  msg.req.id.idiag_sport = htons(t.local.port);
  msg.req.id.idiag_dport = htons(t.remote.port);
  putAddr(t.local.addr, v4, msg.req.id.idiag_src);
  putAddr(t.remote.addr, v4, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return R::Error("netlink send: " + base::ErrnoText(errno));
  }

  alignas(nlmsghdr) char buf[kDiagReceiveBytes];
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(sock.fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                   &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return R::Error("netlink receive: " + base::ErrnoText(errno));
  if (static_cast<size_t>(n) > sizeof buf) {
    return R::Error("netlink answer of " + std::to_string(n) + " bytes is too long");
  }
  // Another process may send to this socket's port; only the kernel's answer counts.
  if (fromLen < sizeof from || from.nl_pid != 0) return R::Error("netlink answer not from kernel");

  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  int len = static_cast<int>(n);
  if (!NLMSG_OK(h, len) || h->nlmsg_seq != kSeq) return R::Error("netlink answer malformed");
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return R::Error("netlink error malformed");
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    if (err == ENOENT) return std::optional<TcpSocket>();
    return R::Error("netlink lookup: " + base::ErrnoText(err));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return R::Error("netlink answer of type " + std::to_string(h->nlmsg_type));
  }
  auto s = fromMessage(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
  if (!s || s->ends != t) return R::Error("netlink answered with another socket");
  return s;
}

}  // namespace agent::sys
