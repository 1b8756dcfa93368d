// Socket-diagnostics netlink: the kernel's channel, the lookup of one TCP socket and the dump of
// every socket of a family and protocol.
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
#include <vector>

#include "base/errno_text.h"

namespace agent::sys {
namespace {

using R = base::Result<std::optional<TcpSocket>>;

// The kernel's channel: a netlink socket closed with the object.
class NetlinkChannel final : public DiagChannel {
 public:
  explicit NetlinkChannel(int fd) : fd_(fd) {}
  ~NetlinkChannel() override { ::close(fd_); }
  NetlinkChannel(const NetlinkChannel&) = delete;
  NetlinkChannel& operator=(const NetlinkChannel&) = delete;

  base::Status Send(std::string_view request) override {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.size())) {
      return base::Status::Error("netlink send: " + base::ErrnoText(errno));
    }
    return base::Status::Ok();
  }

  base::Result<size_t> Receive(std::span<char> buf) override {
    using R = base::Result<size_t>;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                     &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return R::Error("netlink receive: " + base::ErrnoText(errno));
    if (static_cast<size_t>(n) > buf.size()) {
      return R::Error("netlink answer of " + std::to_string(n) + " bytes is too long");
    }
    // Another process may send to this socket's port; only the kernel's answer counts.
    if (fromLen < sizeof from || from.nl_pid != 0)
      return R::Error("netlink answer not from kernel");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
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

// The ends of one answer's message, checked against the message length.
const inet_diag_msg* diagMessage(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return nullptr;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
}

// The errno of an NLMSG_ERROR message; -1 when the message is too short to hold one.
int errorOf(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

// One request: the netlink header and what it asks for.
struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

DiagRequest newRequest(uint16_t flags, uint8_t family, uint8_t protocol, uint32_t seq,
                       uint32_t states) {
  DiagRequest r{};
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = flags;
  r.nlh.nlmsg_seq = seq;
  r.req.sdiag_family = family;
  r.req.sdiag_protocol = protocol;
  r.req.idiag_states = states;
  return r;
}

base::Status send(DiagChannel& ch, const DiagRequest& r) {
  return ch.Send({reinterpret_cast<const char*>(&r), sizeof r});
}

// Every state a dump asks for: established (bit 1) to listen (10), closing (11) and connection
// requests (12). Sockets only bound, with no listen, are no part of the listing.
constexpr uint32_t kDumpStates = (1u << 13) - 1;

}  // namespace

base::Result<std::unique_ptr<DiagChannel>> OpenDiagChannel() {
  using R = base::Result<std::unique_ptr<DiagChannel>>;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return R::Error("netlink socket: " + base::ErrnoText(errno));
  auto ch = std::make_unique<NetlinkChannel>(fd);
  timeval tv{};
  tv.tv_sec = kDiagReceiveTimeout.count() / 1000;
  tv.tv_usec = (kDiagReceiveTimeout.count() % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return R::Error("netlink receive time-out: " + base::ErrnoText(errno));
  }
  return std::unique_ptr<DiagChannel>(std::move(ch));
}

base::Result<std::optional<TcpSocket>> DiagFindTcp(const TcpTuple& t) {
  const bool v4 = config::IsV4(t.local.addr) && config::IsV4(t.remote.addr);
  auto ch = OpenDiagChannel();
  if (!ch.ok()) return R::Error(ch.error());

  constexpr uint32_t kSeq = 1;  // one request per socket
  // An exact lookup, not a dump.
  DiagRequest msg = newRequest(NLM_F_REQUEST, v4 ? AF_INET : AF_INET6, IPPROTO_TCP, kSeq, ~0u);
  // The kernel looks the socket up as a packet would: idiag_src is the socket's own end.
  msg.req.id.idiag_sport = htons(t.local.port);
  msg.req.id.idiag_dport = htons(t.remote.port);
  putAddr(t.local.addr, v4, msg.req.id.idiag_src);
  putAddr(t.remote.addr, v4, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (auto sent = send(*ch.value(), msg); !sent.ok()) return R::Error(sent.message());

  alignas(nlmsghdr) char buf[kDiagReceiveBytes];
  auto n = ch.value()->Receive(buf);
  if (!n.ok()) return R::Error(n.error());
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  int len = static_cast<int>(n.value());
  if (!NLMSG_OK(h, len) || h->nlmsg_seq != kSeq) return R::Error("netlink answer malformed");
  if (h->nlmsg_type == NLMSG_ERROR) {
    const int err = errorOf(h);
    if (err < 0) return R::Error("netlink error malformed");
    if (err == ENOENT) return std::optional<TcpSocket>();
    return R::Error("netlink lookup: " + base::ErrnoText(err));
  }
  const inet_diag_msg* m = h->nlmsg_type == SOCK_DIAG_BY_FAMILY ? diagMessage(h) : nullptr;
  if (m == nullptr) return R::Error("netlink answer of type " + std::to_string(h->nlmsg_type));
  auto s = fromMessage(*m);
  if (!s || s->ends != t) return R::Error("netlink answered with another socket");
  return s;
}

base::Status DiagDump(DiagChannel& ch, uint8_t family, uint8_t protocol, uint32_t seq,
                      const std::function<void(const TcpSocket&)>& each) {
  using base::Status;
  const DiagRequest msg =
      newRequest(NLM_F_REQUEST | NLM_F_DUMP, family, protocol, seq, kDumpStates);
  if (auto sent = send(ch, msg); !sent.ok()) return sent;

  // A whole number of nlmsghdr so that the buffer's start is aligned for them.
  std::vector<nlmsghdr> store(kDiagDumpReceiveBytes / sizeof(nlmsghdr));
  const std::span<char> buf(reinterpret_cast<char*>(store.data()), kDiagDumpReceiveBytes);
  for (;;) {
    auto n = ch.Receive(buf);
    if (!n.ok()) return n.status();
    int len = static_cast<int>(n.value());
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); len > 0; h = NLMSG_NEXT(h, len)) {
      if (!NLMSG_OK(h, len)) return Status::Error("netlink dump answer malformed");
      if (h->nlmsg_seq != seq) continue;  // left over from an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return Status::Ok();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const int err = errorOf(h);
        if (err < 0) return Status::Error("netlink error malformed");
        return Status::Error("netlink dump: " + base::ErrnoText(err));
      }
      const inet_diag_msg* m = h->nlmsg_type == SOCK_DIAG_BY_FAMILY ? diagMessage(h) : nullptr;
      if (m == nullptr) {
        return Status::Error("netlink dump message of type " + std::to_string(h->nlmsg_type));
      }
      if (auto s = fromMessage(*m)) each(*s);
    }
  }
}

}  // namespace agent::sys
