// The caller rules over this host's kernel: live loopback connections from this process and from
// a child that runs as nobody, looked up through netlink and /proc/net/tcp alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "config/config.h"
#include "http/peer.h"
#include "sys/if_addrs.h"
#include "sys/sock_diag.h"
#include "sys/sock_owner.h"

namespace agent::http {
namespace {

constexpr uid_t kNobody = 65534;

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listening socket: family and address the test binds to (port chosen by the system), and
// the family and address a client dials to reach it.
struct Listening {
  const char* name;
  int listenFamily;
  const char* listenAddr;
  int dialFamily;
  const char* dialAddr;
};
const Listening kListeners[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // An IPv6 listener that takes IPv4 callers: the server sees mapped addresses.
    {"IPv4 to an IPv6 listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
};

sockaddr_storage sockAddr(int family, const char* addr, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
  }
  return ss;
}

// The text and port of a socket address.
std::pair<std::string, uint16_t> endpoint(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin6_port)};
}

Fd listenOn(const Listening& s, uint16_t& port) {
  Fd l(::socket(s.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss = sockAddr(s.listenFamily, s.listenAddr, 0);
  socklen_t len = sizeof ss;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(l.fd, 4) != 0 || ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fd(-1);
  }
  port = endpoint(ss).second;
  return l;
}

// Connects to the listener; async-signal-safe, so a forked child may call it.
int dial(const Listening& s, uint16_t port) {
  const int fd = ::socket(s.dialFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss = sockAddr(s.dialFamily, s.dialAddr, port);
  const socklen_t len = s.dialFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  return fd;
}

// The accepted connection as the server sees it.
Conn accepted(int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl);
  const auto [ra, rp] = endpoint(peer);
  const auto [la, lp] = endpoint(self);
  return Conn{ra, rp, la, lp};
}

// The caller's socket as the kernel holds it.
sys::TcpTuple callerTuple(const Conn& c) {
  return {{*config::ParseIpAddr(c.remoteAddr), c.remotePort},
          {*config::ParseIpAddr(c.localAddr), c.localPort}};
}

// The netlink and /proc answers for the caller's socket, which must agree; nullopt when the
// kernel offers no socket diagnostics here.
std::optional<sys::TcpSocket> lookBothWays(const Conn& c) {
  auto diag = sys::DiagFindTcp(callerTuple(c));
  auto proc = sys::ProcFindTcp(base::Root(), callerTuple(c));
  EXPECT_TRUE(proc.ok()) << proc.error();
  if (!diag.ok()) {
    ADD_FAILURE() << "netlink lookup failed: " << diag.error();
    return std::nullopt;
  }
  if (proc.ok()) {
    EXPECT_EQ(*diag, *proc) << c.remoteAddr << ":" << c.remotePort;
  }
  return *diag;
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(HostCallerRules, ThisProcessIsFoundAndRefusedAsTheAgentItself) {
  const CallerRules rules = HostCallerRules();
  for (const Listening& s : kListeners) {
    SCOPED_TRACE(s.name);
    uint16_t port = 0;
    Fd l = listenOn(s, port);
    ASSERT_GE(l.fd, 0) << std::strerror(errno);
    Fd client(dial(s, port));
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    Fd server(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(server.fd, 0);
    const Conn c = accepted(server.fd);

    auto found = lookBothWays(c);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->uid, ::geteuid());
    EXPECT_EQ(found->inode, inodeOf(client.fd));
    EXPECT_EQ(found->state, 1);  // established

    auto owner = rules.owner(c);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_EQ(owner->inode, inodeOf(client.fd));
    EXPECT_TRUE(rules.ownSocket(owner->inode));
    EXPECT_FALSE(rules.ownSocket(inodeOf(l.fd) + 1000000));
    EXPECT_FALSE(IsRootCaller(c, rules));
    // Seen from the caller's side the tuple is another socket: the server's end.
    Conn reversed{c.localAddr, c.localPort, c.remoteAddr, c.remotePort};
    auto serverEnd = rules.owner(reversed);
    ASSERT_TRUE(serverEnd.has_value());
    EXPECT_EQ(serverEnd->inode, inodeOf(server.fd));
  }
}

// A child that drops to nobody and connects; it writes one byte to ready once connected and
// holds the connection until the test closes holdWrite, the other end of hold. With closeFirst
// it closes the connection and exits at once instead.
pid_t startNobody(const Listening& s, uint16_t port, int ready, int hold, int holdWrite,
                  bool closeFirst) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (holdWrite >= 0) ::close(holdWrite);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(10);
  }
  const int fd = dial(s, port);
  if (fd < 0) ::_exit(11);
  if (closeFirst) ::close(fd);
  const char one = 1;
  if (::write(ready, &one, 1) != 1) ::_exit(12);
  char c;
  while (!closeFirst && ::read(hold, &c, 1) > 0) {
  }
  ::_exit(0);
}

TEST(HostCallerRules, AnotherUsersCallerIsFoundWithItsUidAndRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a child to uid 65534 needs root";
  const CallerRules rules = HostCallerRules();
  for (const Listening& s : kListeners) {
    SCOPED_TRACE(s.name);
    uint16_t port = 0;
    Fd l = listenOn(s, port);
    ASSERT_GE(l.fd, 0);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    Fd readyRead(ready[0]), readyWrite(ready[1]), holdRead(hold[0]);
    auto holdWrite = std::make_unique<Fd>(hold[1]);
    const pid_t pid = startNobody(s, port, ready[1], hold[0], hold[1], false);
    ASSERT_GT(pid, 0);
    char byte = 0;
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    Fd server(connected ? ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC) : -1);
    if (connected && server.fd >= 0) {
      const Conn c = accepted(server.fd);
      auto found = lookBothWays(c);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->uid, kNobody);
      EXPECT_NE(found->inode, 0u);
      auto owner = rules.owner(c);
      ASSERT_TRUE(owner.has_value());
      EXPECT_EQ(owner->uid, kNobody);
      EXPECT_FALSE(rules.ownSocket(owner->inode));  // the child's, not ours
      EXPECT_FALSE(IsRootCaller(c, rules));
    }
    holdWrite.reset();  // lets the child end
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(connected);
  }
}

TEST(HostCallerRules, ACallerThatClosedItsSocketIsNotFound) {
  // A closed socket lingers as one that no process holds: orphaned first, under its creator's
  // uid, then in time-wait, which the kernel lists under uid 0.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a child to uid 65534 needs root";
  const CallerRules rules = HostCallerRules();
  const Listening& s = kListeners[0];
  uint16_t port = 0;
  Fd l = listenOn(s, port);
  ASSERT_GE(l.fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Fd readyRead(ready[0]), readyWrite(ready[1]);
  const pid_t pid = startNobody(s, port, ready[1], -1, -1, true);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Fd server(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);
  const Conn c = accepted(server.fd);
  auto orphan = sys::DiagFindTcp(callerTuple(c));
  ASSERT_TRUE(orphan.ok()) << orphan.error();
  if (orphan->has_value()) {
    EXPECT_EQ((*orphan)->inode, 0u);
  }
  EXPECT_FALSE(rules.owner(c).has_value());
  EXPECT_FALSE(IsRootCaller(c, rules));

  // Our end closes too: the caller's end goes to time-wait.
  ASSERT_EQ(::shutdown(server.fd, SHUT_WR), 0);
  std::optional<sys::TcpSocket> tw;
  for (int i = 0; i < 500 && !(tw && tw->state == 6); ++i) {
    auto got = sys::DiagFindTcp(callerTuple(c));
    ASSERT_TRUE(got.ok()) << got.error();
    tw = *got;
    if (!(tw && tw->state == 6)) ::usleep(10'000);
  }
  ASSERT_TRUE(tw && tw->state == 6) << "the caller's end never reached time-wait";
  EXPECT_EQ(tw->uid, 0u);
  EXPECT_EQ(tw->inode, 0u);
  auto proc = sys::ProcFindTcp(base::Root(), callerTuple(c));
  ASSERT_TRUE(proc.ok()) << proc.error();
  EXPECT_EQ(*proc, tw);
  EXPECT_FALSE(rules.owner(c).has_value());
  EXPECT_FALSE(IsRootCaller(c, rules));
}

TEST(HostCallerRules, MayIngestFromThisHostAndTheRunningAllowList) {
  const CallerRules rules = HostCallerRules();
  auto mine = sys::InterfaceAddrs();
  ASSERT_TRUE(mine.ok()) << mine.error();
  // Loopback is an interface address of every host, in both spellings.
  EXPECT_TRUE(rules.hostAddress("127.0.0.1"));
  EXPECT_TRUE(rules.hostAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(rules.hostAddress("192.0.2.1"));  // documentation range
  EXPECT_FALSE(rules.hostAddress("not an address"));
  for (const config::IpAddr& a : *mine) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    EXPECT_TRUE(MayIngest(Conn{text, 40000, text, 1988}, rules)) << text;
  }

  const auto before = config::Get();
  const Conn outside{"192.0.2.1", 40000, "192.0.2.2", 1988};
  EXPECT_FALSE(MayIngest(outside, rules));
  config::Update([](config::GlobalConfig& cfg) { cfg.Http.Allow = {"192.0.2.0/24"}; });
  EXPECT_TRUE(MayIngest(outside, rules));
  config::Publish(before);
  EXPECT_FALSE(MayIngest(outside, rules));
}

}  // namespace
}  // namespace agent::http
