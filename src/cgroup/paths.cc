// Parsers and path joining for the cgroup tables.
#include "cgroup/paths.h"

#include <vector>

namespace agent::cgroup {
namespace {

// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into s, so its text must outlive them. Splitting "a  b" at spaces gives
  // "a", "" and "b"; an empty s gives one empty piece.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in mount points as "\ooo".
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps the look-ahead inside s; a backslash without three octal digits after it is
    // copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) &&
        isOctal(s[i + 3])) {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Skips the three digits; the loop's own increment passes the backslash.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<MountLine> ParseMountLine(std::string_view line) {
  // Split before decoding, since a decoded space inside a mount point would otherwise cut the
  // field in two.
  const auto f = split(line, ' ');
  if (f.size() < 3) return base::Result<MountLine>::Error("short mount line: " + std::string(line));
  return MountLine{unescapeOctal(f[1]), std::string(f[2])};
}

base::Result<std::string> ParseUnifiedCGroup(std::string_view content) {
  for (const std::string_view line : split(content, '\n')) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return base::Result<std::string>::Error("no 0:: line in /proc/self/cgroup");
}

base::Result<std::string> JoinBelow(const std::string& mount, std::string_view rel) {
  if (!rel.starts_with('/'))
    return base::Result<std::string>::Error("cgroup path is not absolute: " + std::string(rel));
  std::string out = mount;
  for (const std::string_view part : split(rel, '/')) {
    // For rel "/" both pieces are empty, so the result is mount itself, the case findCGroup2Dir
    // compares against.
    if (part.empty() || part == ".") continue;
    // Only a whole ".." component is refused; a name such as "..a" passes.
    if (part == "..")
      return base::Result<std::string>::Error("cgroup path leaves its mount: " + std::string(rel));
    out += '/';
    out += part;
  }
  return out;
}

// For "/cgroup" the result is "", not "/", because the slash itself is dropped.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace agent::cgroup
