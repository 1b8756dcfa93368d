// Reads the open-file figures: the allocated and maximum file handles of /proc/sys/fs/file-nr
// and file-max, and the hard "nofile" limit for every user in /etc/security/limits.conf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

// The error of a limits.conf without an active "* hard nofile" line.
inline constexpr char kLimitUnable[] = "/etc/security/limits.conf is commented, limit unable";
bool IsLimitUnable(const base::Status& s);

// Mode 0: the words of the first line ("bad mode" for an empty text). Mode 1: the words of the
// first line that has exactly four words "*", "hard", "nofile" and a value (kLimitUnable when
// there is none). Any other mode: "bad mode".
base::Result<std::vector<std::string>> OpenFileWords(std::string_view text, int mode);
// The value of a "* hard nofile" line: out is its number, or nothing for "unlimited", "infinity"
// and "-1", which set no limit. False for any other word (out unchanged).
bool ParseNofileLimit(std::string_view word, std::optional<double>& out);

// Reads the file at path (already under the root) and applies OpenFileWords.
base::Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

}  // namespace agent::sys
