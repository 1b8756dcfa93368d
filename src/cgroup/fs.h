// The few file operations the cgroup code needs, with errors as values: making a directory
// path, writing a control file and removing an empty directory.
#pragma once

#include <string>

#include "base/status.h"

namespace agent::cgroup {

// Creates dir and any missing parents (mode 0777 before the umask); an existing directory is
// fine. Fails with "mkdir <path>: <reason>".
base::Status makeDirs(const std::string& dir);

// Writes text to path in one write: created with mode 0644 when missing, truncated otherwise.
// On cgroupfs the kernel rejects bad values at the write, so that error is returned too.
base::Status writeFile(const std::string& path, const std::string& text);
// Writes text at the end of path without truncating it (created 0644 when missing): for
// command files such as cgroup.subtree_control, where each write is one command.
base::Status appendFile(const std::string& path, const std::string& text);

// True when s is the failure of a write that the kernel refused as busy (EBUSY): enabling a
// controller in cgroup.subtree_control while the group itself still holds processes.
bool IsBusy(const base::Status& s);

// Removes path when it is an empty directory (rmdir(2)): never recursive, and a symbolic link
// is not followed, so nothing outside the given path is touched. Fails with
// "remove <path>: <reason>".
base::Status removeDir(const std::string& path);

// True when something (a dangling link included) exists at path.
bool pathExists(const std::string& path);

}  // namespace agent::cgroup
