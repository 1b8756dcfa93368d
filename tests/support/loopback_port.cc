// Loopback ports: a free one picked by binding port 0 and releasing it, and a listener.
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::testsupport {
namespace {

// A socket bound to 127.0.0.1 at a port the system picks (listening when listen is set), with
// that port; fd -1 on failure.
int bindLoopback(bool listen, int* port, bool sharePort = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  if (sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  int port = 0;
  const int fd = bindLoopback(false, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

LoopbackListener::LoopbackListener(bool sharePort) { fd_ = bindLoopback(true, &port_, sharePort); }

void LoopbackListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace agent::testsupport
