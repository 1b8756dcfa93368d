// The agent's command line: -c, -v, -u, -d with single or double dash, "-c x" or "-c=x", and
// switches as "-v" or "-v=true"/"-v=false". Parsing stops at the first non-flag word or "--".
#pragma once

#include <string>
#include <vector>

namespace agent::main {

struct Flags {
  std::string config;    // -c: path of cfg.json
  bool version = false;  // -v: print the version and exit
  bool upload = false;   // -u: post -d to the running agent and exit
  std::string data;      // -d: the body -u posts
};

struct FlagResult {
  Flags flags;
  // -1: carry on. Otherwise the process ends with this status after writing message to
  // standard error: 0 for -h/-help, 2 for an unknown flag or a malformed value.
  int exitStatus = -1;
  std::string message;  // the complaint (if any) followed by the usage
};

// Parses args (without the program word). defaultConfig is the default of -c; program names
// the binary in the usage.
FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfig,
                      const std::string& program);

// The usage text: every flag with its kind, help text and default.
std::string Usage(const std::string& defaultConfig, const std::string& program);

// Default of -c: the parent of the directory holding argv0 (taken as given, no PATH search, no
// link resolution), made absolute against cwd, plus "/etc/cfg.json". An empty cwd (it could not
// be read) gives "etc/cfg.json".
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd);
// The same against the process's working directory.
std::string DefaultConfigPath(const std::string& argv0);

// Lexical path clean-up: repeated "/", "." and ".." resolved without touching the disk.
std::string CleanPath(const std::string& path);

}  // namespace agent::main
