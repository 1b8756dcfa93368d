// Command-line parsing and the computed default of -c.
#include "main/flags.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace agent::main {
namespace {

// Turns argument words into a Flags value, builds the usage text and works out the default
// configuration path from strings alone. ParseFlags looks each name up in kFlags and stores the
// value through that row's member pointer, and Usage walks the same table, so the two stay in
// step. Errors come back as a status and message, leaving the caller to end the process.
enum class Kind { kText, kSwitch };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // A row sets the one pointer its kind calls for and leaves the other null; ParseFlags follows it
  // without a null check.
  std::string Flags::*text = nullptr;
  bool Flags::*sw = nullptr;
};

const FlagDef kFlags[] = {
    {"c", Kind::kText, "configuration file, json format", &Flags::config, nullptr},
    {"d", Kind::kText, "post data", &Flags::data, nullptr},
    {"u", Kind::kSwitch, "upload data", nullptr, &Flags::upload},
    {"v", Kind::kSwitch, "show version", nullptr, &Flags::version},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parseSwitch(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// The slash is kept for cleaning, so "/agent" gives "/" while a bare "agent" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last real part; with none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd) {
  // "/opt/agent/bin/agent" becomes "/opt/agent/bin", then "/opt/agent". CleanPath never returns an
  // empty string, so dir[0] below is valid.
  std::string dir = dirOf(dirOf(argv0));
  if (dir[0] != '/') {
    if (cwd.empty()) return "etc/cfg.json";
    dir = CleanPath(cwd + "/" + dir);
  }
  // Root already ends in a slash; appending to it would give "//etc/cfg.json".
  return dir == "/" ? "/etc/cfg.json" : dir + "/etc/cfg.json";
}

std::string DefaultConfigPath(const std::string& argv0) {
  char buf[PATH_MAX];
  const char* cwd = ::getcwd(buf, sizeof buf);
  return DefaultConfigPath(argv0, cwd ? cwd : "");
}

std::string Usage(const std::string& defaultConfig, const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (f.kind == Kind::kText) {
      out += " string\n    \t" + std::string(f.help) + " (default \"";
      out += (f.text == &Flags::config ? defaultConfig : "") + "\")\n";
    } else {
      out += "\t" + std::string(f.help) + " (default false)\n";
    }
  }
  return out;
}

FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfig,
                      const std::string& program) {
  FlagResult r;
  r.flags.config = defaultConfig;
  // Values stored by earlier words stay in the result that a failure returns.
  auto fail = [&](int status, const std::string& complaint) {
    r.exitStatus = status;
    r.message = (complaint.empty() ? "" : complaint + "\n") + Usage(defaultConfig, program);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag word ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(2, "bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    // Split at the first "=", so "-d=a=b" gives the value "a=b". The value is taken before resize
    // cuts it off.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      if (name == "h" || name == "help") return fail(0, "");
      return fail(2, "flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::kSwitch) {
      // A switch never consumes the next word: "-v false" turns v on, and "false" then ends the
      // flags.
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return fail(2, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      r.flags.*(def->sw) = on;
      continue;
    }
    if (!hasValue) {
      // The next word is taken even when it starts with a dash, so "-c -v" sets config to "-v";
      // "-c=" counts as a value and stores an empty one.
      if (i + 1 >= args.size()) return fail(2, "flag needs an argument: -" + name);
      value = args[++i];
    }
    r.flags.*(def->text) = value;
  }
  return r;
}

}  // namespace agent::main
