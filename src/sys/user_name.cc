// User names through the C library's user database.
#include "sys/user_name.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace agent::sys {

// Looks a uid up with getpwuid_r, doubling the buffer while it proves too small, and caches each
// answer, including a number used for want of a name.
std::string UserName(uint32_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  std::vector<char> buf;
  for (;;) {
    buf.resize(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    // Only ERANGE asks for more room. From 1024 the sizes run 2048, 4096 and so on, with one last
    // try at the cap itself.
    if (rc != ERANGE || size >= kMaxPasswdEntry) break;
    size = std::min(size * 2, kMaxPasswdEntry);
  }
  return std::to_string(uid);
}

const std::string& UserNames::Get(uint32_t uid) {
  auto it = names_.find(uid);
  if (it == names_.end()) it = names_.emplace(uid, UserName(uid)).first;
  return it->second;
}

}  // namespace agent::sys
