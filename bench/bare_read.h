// The least any reader of a kernel file pays: open, read to the end, close. The baseline the
// collector benchmarks compare against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace agent::bench {

inline void bareRead(const std::string& path) {
  static char buf[65536];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace agent::bench
