// The host address: from the SSH daemon's ListenAddress, else the local end of a TCP
// connection to a ZooKeeper server. Written back into the configuration as `ip`.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/status.h"

namespace agent::config {

struct LocalIpOptions {
  std::string sshdConfig = "/etc/ssh/sshd_config";
  int attempts = 10;  // per ZooKeeper item
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(10);
  base::Clock::Duration pause = std::chrono::seconds(6);  // after each failed attempt
  base::Clock* clock = nullptr;                           // SystemClock() when null
};

// Finds the host address without storing it: getSSHAddr first, then each item of zk (split at
// ","; empty items are tried too) with opts.attempts dials. Logs each step. The error is
// "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList".
[[nodiscard]] base::Result<std::string> localIp(const std::string& zk, bool verbose,
                                                const LocalIpOptions& opts = {});

// Resolves the host address from the current configuration's zk and publishes it as `ip`.
// Verbose logs success on the plain logger, quiet at framework INFO. Ends the process with
// status 1 when no address is found (start-up cannot go on without one).
void InitLocalIp(bool verbose, const LocalIpOptions& opts = {});
// The delayed second resolution of a running agent: like InitLocalIp quietly, but when no
// address is found it logs an ERROR and keeps the current `ip`. Returns whether it found one.
bool ReresolveLocalIp(const LocalIpOptions& opts = {});

// The first "ListenAddress <addr>" line of the SSH daemon configuration whose address passes
// checkAddr: (address, true), else ("", false). Blanks (spaces only) around a line are ignored.
std::pair<std::string, bool> getSSHAddr(const std::string& path = "/etc/ssh/sshd_config");

// True when any part of ip reads as a dotted quad: four groups of 1 to 3 digits joined by "."
// ("host-10.1.2.3" does, "localhost" does not). Without one the host address is resolved.
bool IpConfigured(std::string_view ip);

// True when text is a private IPv4 address usable as host address (no port, not 0.0.0.0).
bool checkAddr(std::string_view text);

// True for 10/8, 172.16/12 and 192.168/16 given as 4 bytes or as 16 bytes in the IPv4-mapped
// form; false for loopback, link-local and everything else.
bool isPrivateIP(std::span<const uint8_t> ip);

// Opens a TCP connection to host:port within timeout and returns the connection's local
// address without its port. The timeout bounds the name lookup too. Error texts name the item
// and the failing call.
[[nodiscard]] base::Result<std::string> dialLocalAddr(const std::string& item,
                                                      std::chrono::milliseconds timeout);

}  // namespace agent::config
