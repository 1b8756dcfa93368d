// Production defaults of the cgroup environment: uname(2) and setpriority(2).
#include "cgroup/env.h"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace agent::cgroup {

// Wraps two system calls so that a failure comes back as an error status carrying the call's name
// and the errno text.
base::Result<std::string> UnameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Status::Error(std::string("uname: ") + std::strerror(errno));
  // Bounded by the field size, so the read cannot run past the array.
  return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

base::Status SetProcessNice(int pid, int nice) {
  // A pid of 0 means the calling process.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
    return base::Status::Error(std::string("setpriority: ") + std::strerror(errno));
  return base::Status::Ok();
}

}  // namespace agent::cgroup
