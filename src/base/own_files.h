// The agent's own files and directories: created with fixed modes whatever the process umask,
// never opened through a symbolic link, and directories refused when others may write to them.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

namespace agent::base {

// Directories the agent creates (log, spool and plugin directories).
inline constexpr mode_t kOwnDirMode = 0755;
// Log files, fatal.log included.
inline constexpr mode_t kLogFileMode = 0640;
// Spool files: they hold other programs' samples.
inline constexpr mode_t kSpoolFileMode = 0600;

// Creates dir with its missing parents; every directory created here gets exactly mode (set
// after the mkdir, so the umask does not matter); existing ones are left as they are. A symbolic
// link to a directory counts as one. Fails with "mkdir <dir>: <reason>".
[[nodiscard]] Status MakeOwnDirs(const std::string& dir, mode_t mode = kOwnDirMode);

// Fails when dir (a link followed) is not a directory or may be written by its group or by
// others: "<dir> is writable by group or others (mode 0775)". Where others may write, they can
// put a link or a program of theirs in place of the agent's file.
[[nodiscard]] Status CheckNotSharedDir(const std::string& dir);

// open(2) of path with flags plus O_NOFOLLOW and O_CLOEXEC: a symbolic link as the last component
// fails (ELOOP). A regular file opened so gets exactly mode, whether this call created it or an
// earlier one left another mode. Returns the descriptor, or -1 with errno set.
int OpenOwnFile(const std::string& path, int flags, mode_t mode);

}  // namespace agent::base
