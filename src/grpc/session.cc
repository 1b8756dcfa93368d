// Session ids: 16 bytes from the kernel's random source with the version-4 and variant bits set,
// written out by libuuid. One getrandom call per id (libuuid's own generator makes several
// system calls per id, which showed in the per-call cost of small batches).
#include "grpc/session.h"

#include <sys/random.h>
#include <uuid/uuid.h>

namespace agent::grpc {

std::string NewSessionId() {
  uuid_t u;
  size_t got = 0;
  while (got < sizeof u) {
    ssize_t n = ::getrandom(u + got, sizeof u - got, 0);
    if (n <= 0) {
      // Not expected once the system is up; libuuid has its own fallbacks.
      uuid_generate_random(u);
      got = sizeof u;
      break;
    }
    got += static_cast<size_t>(n);
  }
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);  // version 4
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace agent::grpc
