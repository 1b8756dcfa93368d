// Host-address resolution: sshd_config lookup, private-address checks and TCP dialling.
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "log/plain.h"

namespace agent::config {
namespace {

constexpr char kAllFailed[] =
    "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";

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
define::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& item) {
  using R = define::Result<std::pair<std::string, std::string>>;
  std::string host, port;
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find(']');
    if (close == std::string::npos) return R::Error("address " + item + ": missing ']'");
    if (close + 1 >= item.size() || item[close + 1] != ':') {
      return R::Error("address " + item + ": missing port in address");
    }
    host = item.substr(1, close - 1);
    port = item.substr(close + 2);
  } else {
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

std::string errnoText(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

// Connects fd to addr within timeout; returns an error text, empty on success.
std::string connectWithin(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return "";
  if (errno != EINPROGRESS) return errnoText("connect", errno);
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return "i/o timeout";
  if (n < 0) return errnoText("poll", errno);
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
    return errnoText("getsockopt", errno);
  }
  return soErr == 0 ? "" : errnoText("connect", soErr);
}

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

define::Result<std::string> dialLocalAddr(const std::string& item,
                                          std::chrono::milliseconds timeout) {
  using R = define::Result<std::string>;
  auto hp = splitHostPort(item);
  if (!hp.ok()) return R::Error("dial tcp " + hp.error());
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return R::Error("dial tcp " + item + ": lookup: " + ::gai_strerror(rc));
  std::string lastErr = "no address";
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errnoText("socket", errno);
      continue;
    }
    lastErr = connectWithin(fd, ai, timeout);
    std::string local = lastErr.empty() ? localAddrText(fd) : "";
    ::close(fd);
    if (lastErr.empty()) {
      ::freeaddrinfo(res);
      if (local.empty()) return R::Error("dial tcp " + item + ": no local address");
      return local;
    }
  }
  ::freeaddrinfo(res);
  return R::Error("dial tcp " + item + ": " + lastErr);
}

bool isPriviteIP(std::span<const uint8_t> ip) {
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
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return isPriviteIP(std::span(buf, 4));
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return isPriviteIP(std::span(buf, 16));
  return false;
}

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

define::Result<std::string> localIp(const std::string& zk, bool verbose,
                                    const LocalIpOptions& opts) {
  if (auto [addr, found] = getSSHAddr(opts.sshdConfig); found) {
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", addr.c_str());
    return addr;
  }
  define::Clock& clock = opts.clock ? *opts.clock : define::SystemClock();
  for (const std::string& item : splitComma(zk)) {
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
  return define::Result<std::string>::Error(kAllFailed);
}

void InitLocalIp(bool verbose, const LocalIpOptions& opts) {
  auto ip = localIp(Get()->Zk, verbose, opts);
  if (!ip.ok()) PFATAL(ip.error());
  Update([&](GlobalConfig& c) { c.Ip = *ip; });
}

}  // namespace agent::config
