// Host-address resolution: sshd_config lookup, private-address checks and TCP dialling.
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "log/plain.h"

namespace agent::config {
namespace {

// Finds the address this host is to report. localIp prefers a private address from a ListenAddress
// line of the sshd configuration; without one it dials the entries of the zk list over TCP and
// takes the local end of the first connection that succeeds. Each dial goes through splitHostPort,
// lookupWithin and connectWithin, so neither a slow name server nor a silent peer blocks it for
// good. InitLocalIp ends the process when nothing is found, while ReresolveLocalIp keeps the
// current ip; on success both store the result through Update.
constexpr char kAllFailed[] =
    "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";

// Empty pieces are kept and nothing is trimmed: "a,,b" gives three pieces and an empty string
// gives one. splitHostPort then refuses an empty piece for its missing port.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Splits "host:port" or "[v6]:port"; a bare host or a host with several colons is refused.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& item) {
  using R = base::Result<std::pair<std::string, std::string>>;
  std::string host, port;
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find(']');
    if (close == std::string::npos) return R::Error("address " + item + ": missing ']'");
    // The length is tested first, so "[::1]" is reported as lacking a port and nothing past its
    // end is read.
    if (close + 1 >= item.size() || item[close + 1] != ':') {
      return R::Error("address " + item + ": missing port in address");
    }
    host = item.substr(1, close - 1);
    port = item.substr(close + 2);
  } else {
    // Splitting at the last colon exposes IPv6 text without brackets: "::1:2181" yields the host
    // "::1", which still has a colon and is refused below.
    size_t colon = item.rfind(':');
    if (colon == std::string::npos)
      return R::Error("address " + item + ": missing port in address");
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return R::Error("address " + item + ": too many colons in address");
    }
  }
  return std::make_pair(host, port);
}

// getaddrinfo has no time-out of its own: it runs on a thread of its own and is given up (left
// to finish on its own) when timeout passes first.
struct Lookup {
  std::mutex mu;  // guards done, rc and res
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res != nullptr) ::freeaddrinfo(res);
  }
};

// 0 and the list (owned by the Lookup) on success; a getaddrinfo code, or EAI_AGAIN with
// timedOut set when the lookup took longer than timeout.
int lookupWithin(const std::string& host, const std::string& port,
                 std::chrono::milliseconds timeout, std::shared_ptr<Lookup>& out, bool& timedOut) {
  auto l = std::make_shared<Lookup>();
  // The thread owns copies of host and port and a share of the Lookup, so it can finish after the
  // caller has given up and returned. Whichever side lets go last frees the address list.
  std::thread([l, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty host becomes a null node, which getaddrinfo resolves to the loopback address, so
    // ":2181" dials this machine.
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    // Taken after getaddrinfo has returned. Holding it during the call would keep wait_for from
    // getting the mutex back, and the timeout would have no effect.
    std::lock_guard lock(l->mu);
    l->rc = rc;
    l->res = res;
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock lock(l->mu);
  // The predicate covers a lookup that is done before the wait begins, as well as spurious
  // wake-ups.
  timedOut = !l->cv.wait_for(lock, timeout, [&] { return l->done; });
  // out stays null on this path, so callers must test timedOut before they touch the list.
  if (timedOut) return EAI_AGAIN;
  out = l;
  return l->rc;
}

std::string errnoText(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

// Connects fd to addr within timeout; returns an error text, empty on success.
std::string connectWithin(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return "";
  // On a non-blocking socket EINPROGRESS means the connection is under way; other errors are
  // final.
  if (errno != EINPROGRESS) return errnoText("connect", errno);
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return "i/o timeout";
  if (n < 0) return errnoText("poll", errno);
  // POLLOUT says that the attempt has ended, not that it succeeded. SO_ERROR holds the outcome,
  // for example ECONNREFUSED, or 0 once connected.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
    return errnoText("getsockopt", errno);
  }
  return soErr == 0 ? "" : errnoText("connect", soErr);
}

// On a connected socket getsockname gives the source address the kernel chose for the route to
// that peer. The text is empty when the call fails or the family is neither IPv4 nor IPv6.
std::string localAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

// Tries the looked-up addresses in order until one connects, and closes that connection at once,
// since its local address is all that is needed. If none connects, the error is that of the last
// address tried.
base::Result<std::string> dialLocalAddr(const std::string& item,
                                        std::chrono::milliseconds timeout) {
  using R = base::Result<std::string>;
  auto hp = splitHostPort(item);
  if (!hp.ok()) return R::Error("dial tcp " + hp.error());
  const auto& [host, port] = *hp;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Lookup> lookup;
  bool timedOut = false;
  const int rc = lookupWithin(host, port, timeout, lookup, timedOut);
  if (timedOut) return R::Error("dial tcp " + item + ": lookup: i/o timeout");
  if (rc != 0) return R::Error("dial tcp " + item + ": lookup: " + ::gai_strerror(rc));
  // What the lookup took comes off the time left for connecting.
  const auto left = std::max(std::chrono::milliseconds(1),
                             timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start));
  std::string lastErr = "no address";
  for (const addrinfo* ai = lookup->res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    // One family may be unavailable on this host, so a failed socket moves on to the next address.
    if (fd < 0) {
      lastErr = errnoText("socket", errno);
      continue;
    }
    lastErr = connectWithin(fd, ai, left);
    std::string local = lastErr.empty() ? localAddrText(fd) : "";
    ::close(fd);
    if (lastErr.empty()) {
      if (local.empty()) return R::Error("dial tcp " + item + ": no local address");
      return local;
    }
  }
  return R::Error("dial tcp " + item + ": " + lastErr);
}

bool isPrivateIP(std::span<const uint8_t> ip) {
  std::array<uint8_t, 4> v4{};
  bool hasV4 = false;
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), v4.begin());
    hasV4 = true;
  } else if (ip.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) {
      std::copy(ip.begin() + 12, ip.end(), v4.begin());
      hasV4 = true;
    }
  }
  // Without an IPv4 form (IPv6 loopback, link-local and the rest) nothing is private here.
  if (!hasV4) return false;
  if (v4[0] == 127) return false;                              // loopback
  if (v4[0] == 224 && v4[1] == 0 && v4[2] == 0) return false;  // link-local multicast
  if (v4[0] == 169 && v4[1] == 254) return false;              // link-local unicast
  return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) ||
         (v4[0] == 192 && v4[1] == 168);
}

bool checkAddr(std::string_view text) {
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  const std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return isPrivateIP(std::span(buf, 4));
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return isPrivateIP(std::span(buf, 16));
  return false;
}

// Returns the first ListenAddress, in file order, that checkAddr accepts. Wildcard and public
// addresses do not end the search, so a later private one can still win.
std::pair<std::string, bool> getSSHAddr(const std::string& path) {
  if (auto whole = file::ToString(path); !whole.ok()) {
    log::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(), whole.error().c_str());
    return {"", false};
  }
  file::LineReader reader(path);
  if (!reader.status().ok()) {
    log::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(),
                reader.status().message().c_str());
    return {"", false};
  }
  std::string line;
  for (;;) {
    auto more = reader.ReadLine(line);
    if (!more.ok()) {
      log::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(), more.error().c_str());
      return {"", false};
    }
    if (!*more) return {"", false};
    // Spaces alone are trimmed and count as separators. A blank line gives npos and is skipped
    // before substr could throw on it.
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    const std::string_view trimmed =
        std::string_view(line).substr(b, line.find_last_not_of(' ') - b + 1);
    if (trimmed.size() < 13 || !trimmed.starts_with("ListenAddress")) continue;
    const size_t sp = trimmed.find(' ');
    if (sp == std::string_view::npos || trimmed.find(' ', sp + 1) != std::string_view::npos) {
      continue;  // not exactly two pieces
    }
    const std::string_view addr = trimmed.substr(sp + 1);
    if (checkAddr(addr)) return {std::string(addr), true};
  }
}

base::Result<std::string> localIp(const std::string& zk, bool verbose, const LocalIpOptions& opts) {
  if (auto [addr, found] = getSSHAddr(opts.sshdConfig); found) {
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", addr.c_str());
    return addr;
  }
  // Pauses go through this clock, so a caller that supplies its own decides how long they really
  // take.
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  for (const std::string& item : splitComma(zk)) {
    // A pause follows each failed dial, the last one for an item included. With two items and 3
    // attempts, total failure costs 6 dials and 6 pauses.
    for (int attempt = 0; attempt < opts.attempts; ++attempt) {
      auto local = dialLocalAddr(item, opts.dialTimeout);
      if (local.ok()) {
        if (verbose) {
          PLOG("[INFO][config][InitLocalIp] get local ip success:", *local);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", *local);
        }
        return local;
      }
      PLOG("[ERROR][config][InitLocalIp] get local addr failed", local.error(),
           "dial count:", attempt);
      clock.SleepFor(opts.pause);
    }
    PLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=" + item);
  }
  return base::Result<std::string>::Error(kAllFailed);
}

void InitLocalIp(bool verbose, const LocalIpOptions& opts) {
  auto ip = localIp(Get()->Zk, verbose, opts);
  // PFATAL ends the process, which is why *ip can be read below without another check.
  if (!ip.ok()) PFATAL(ip.error());
  // The slow search is over before Update is called, and the callback assigns the ip alone.
  Update([&](GlobalConfig& c) { c.Ip = *ip; });
}

bool IpConfigured(std::string_view ip) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t start = 0; start < ip.size(); ++start) {
    size_t i = start;
    int groups = 0;
    for (; groups < 4; ++groups) {
      // Takes up to three digits and does not back up; trying each start makes up for it. In
      // 1234.5.6.7 the start at 0 stops on the 4, while the start at 1 finds 234.5.6.7.
      size_t n = 0;
      while (n < 3 && i < ip.size() && digit(ip[i])) ++n, ++i;
      if (n == 0) break;
      // The first three groups need a dot after them; the fourth may be followed by anything.
      if (groups < 3) {
        if (i >= ip.size() || ip[i] != '.') break;
        ++i;
      }
    }
    if (groups == 4) return true;
  }
  return false;
}

bool ReresolveLocalIp(const LocalIpOptions& opts) {
  auto ip = localIp(Get()->Zk, false, opts);
  if (!ip.ok()) {
    // Nothing has been stored at this point, so the ip named in the message remains in use.
    log::ERRORF("[config][InitLocalIp] %s, keep ip %s\n", ip.error().c_str(), Get()->Ip.c_str());
    return false;
  }
  Update([&](GlobalConfig& c) { c.Ip = *ip; });
  return true;
}

}  // namespace agent::config
