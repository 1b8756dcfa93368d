// The plugin directory and the script files in it: the directory as a prefix, the lists of a
// plugin's script names and checksums, the names that may become files, and file checksums.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace agent::plugins {

// plugin.dir as the prefix of its scripts' paths: with a "/" at the end (one is added when the
// setting lacks it). Empty stays empty: there is no directory to use.
std::string PluginDir(std::string_view configured);

// A ScriptName or ScriptMD5 field split at every ",".
std::vector<std::string> SplitList(std::string_view field);

// Whether a script name from the server may become a file of the plugin directory: not empty,
// not absolute, without "/" and without "..". Anything else could reach another path.
bool SafeScriptName(std::string_view name);

// The MD5 of the file's whole content as 32 lower-case hexadecimal digits; the error of the
// open or read otherwise ("open <path>: <reason>"). A symbolic link is not followed (ELOOP).
// *openErrno (when given) gets the errno of a failed open, else 0.
[[nodiscard]] base::Result<std::string> FileMd5(const std::string& path, int* openErrno = nullptr);
// The same for the rest of the file open on fd, read from its current offset to its end; path
// only names it in the error.
[[nodiscard]] base::Result<std::string> FdMd5(int fd, const std::string& path);

}  // namespace agent::plugins
