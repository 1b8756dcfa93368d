// User names of uids as the process listings show them: the name from the user database, or the
// number when the database has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace agent::sys {

// The largest buffer a user-database entry may take; an entry that needs more reads as unnamed.
inline constexpr size_t kMaxPasswdEntry = size_t{1} << 20;

// The name of uid (getpwuid_r), or its decimal number when there is none or the lookup fails.
// Thread-safe.
std::string UserName(uint32_t uid);

// UserName with each uid looked up once: for one pass over the process table, so that a user
// renamed or added meanwhile shows from the next pass. Holds at most one name per uid it was
// asked for. Not thread-safe.
class UserNames {
 public:
  const std::string& Get(uint32_t uid);

 private:
  std::unordered_map<uint32_t, std::string> names_;
};

}  // namespace agent::sys
