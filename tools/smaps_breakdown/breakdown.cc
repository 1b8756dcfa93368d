// Parsing smaps text and summing its mappings by what they hold.
#include "breakdown.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace smaps {
namespace {

// Turns smaps text into a table of memory use by kind. ParseSmaps() opens a Mapping at each header
// line and adds the figure lines after it to that Mapping; Classify() gives each one a Kind and a
// name and sums those that share both; Render() prints the totals by kind and then the items.
// Classify() judges nameless mappings by their neighbours, so the list must stay in address order,
// as the kernel writes it. Hex addresses are read by hand, at most 16 digits, which is what 64
// bits hold.
std::optional<uint64_t> hexValue(const std::string& s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Each digit adds four bits: for "1f", v goes from 1 to 1 << 4 | 15, which is 31.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// "start-end perms offset dev inode [path]"; the path is the rest of the line, spaces included.
std::optional<Mapping> parseHeader(const std::string& line) {
  std::istringstream in(line);
  std::string range, perms, offset, dev, inode;
  if (!(in >> range >> perms >> offset >> dev >> inode)) return std::nullopt;
  size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto start = hexValue(range.substr(0, dash));
  auto end = hexValue(range.substr(dash + 1));
  // The four permission characters are required because later code indexes perms without a check.
  if (!start || !end || *end < *start || perms.size() != 4) return std::nullopt;
  Mapping m;
  m.start = *start;
  m.end = *end;
  m.perms = perms;
  std::string rest;
  std::getline(in, rest);
  size_t first = rest.find_first_not_of(' ');
  if (first != std::string::npos) m.path = rest.substr(first);
  return m;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Searches anywhere in the base name, so libc.so.6 matches as well as a plain .so ending.
bool isLibrary(const std::string& path) { return baseName(path).find(".so") != std::string::npos; }

// Linux adds " (deleted)" to the path once the file was removed or replaced; an empty exe matches
// nothing.
bool sameFile(const std::string& path, const std::string& exe) {
  return !exe.empty() && (path == exe || path == exe + " (deleted)");
}

// Execute is tested first, so a mapping that is both writable and executable counts as code.
Kind byPerms(const std::string& perms, Kind code, Kind read_only, Kind data) {
  if (perms[2] == 'x') return code;
  if (perms[1] == 'w') return data;
  return read_only;
}

}  // namespace

std::vector<Mapping> ParseSmaps(std::istream& in) {
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
    // In "Rss: 12 kB" the colon is at 3 and the space at 4; in a header the first space follows
    // the address range, ahead of the colon in the device number.
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    // A figure line is "Key: value kB"; a header has its first space before any colon.
    if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
      if (out.empty()) continue;
      std::string key = line.substr(0, colon);
      uint64_t kb = 0;
      // Lines without a number, such as VmFlags, are skipped.
      if (std::sscanf(line.c_str() + colon + 1, "%" SCNu64, &kb) != 1) continue;
      // Clean and dirty are sums over the shared and private lines: 8 kB Shared_Clean and 4 kB
      // Private_Clean give 12.
      Mapping& m = out.back();
      if (key == "Rss")
        m.rss_kb = kb;
      else if (key == "Pss")
        m.pss_kb = kb;
      else if (key == "Shared_Clean" || key == "Private_Clean")
        m.clean_kb += kb;
      else if (key == "Shared_Dirty" || key == "Private_Dirty")
        m.dirty_kb += kb;
      else if (key == "Swap")
        m.swap_kb = kb;
      continue;
    }
    if (auto m = parseHeader(line)) out.push_back(std::move(*m));
  }
  return out;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kOwnCode:
      return "own code";
    case Kind::kOwnReadOnly:
      return "own read-only";
    case Kind::kOwnData:
      return "own data";
    case Kind::kLibCode:
      return "library code";
    case Kind::kLibReadOnly:
      return "library read-only";
    case Kind::kLibData:
      return "library data";
    case Kind::kHeap:
      return "heap";
    case Kind::kArena:
      return "malloc arenas";
    case Kind::kMainStack:
      return "main stack";
    case Kind::kThreadStack:
      return "thread stacks";
    case Kind::kAnon:
      return "other anonymous";
    case Kind::kFile:
      return "other files";
    case Kind::kKernel:
      return "kernel pages";
  }
  return "?";
}

std::vector<Item> Classify(const std::vector<Mapping>& maps, const std::string& exe,
                           const std::vector<ThreadStack>& stacks) {
  std::map<std::pair<Kind, std::string>, Item> sums;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    const Mapping* prev = i > 0 ? &maps[i - 1] : nullptr;
    const Mapping* next = i + 1 < maps.size() ? &maps[i + 1] : nullptr;
    Kind kind = Kind::kAnon;
    std::string name;
    if (m.path.empty()) {
      bool writable = m.perms[1] == 'w';
      // A thread's stack pointer inside the mapping settles it, so this is tried ahead of the
      // guesses from layout below.
      auto holder = std::find_if(stacks.begin(), stacks.end(), [&](const ThreadStack& s) {
        return s.sp >= m.start && s.sp < m.end;
      });
      if (holder != stacks.end()) {
        kind = Kind::kThreadStack;
        name = holder->name + " (" + std::to_string(holder->tid) + ")";
      } else if (writable && m.start % kArenaBytes == 0 &&
                 (m.end - m.start == kArenaBytes ||
                  (next && next->path.empty() && next->perms[0] == '-' && next->start == m.end &&
                   next->end - m.start == kArenaBytes))) {
        // glibc aligns each arena heap to its full size and makes only the used part writable, so
        // either the mapping fills kArenaBytes or the no-access rest after it makes up the
        // difference.
        kind = Kind::kArena;
        name = "arenas";
      } else if (writable && prev && !prev->path.empty() && prev->path[0] == '/' &&
                 prev->end == m.start && prev->perms[1] == 'w') {
        // Zero-filled data (bss) continues the file's writable mapping.
        bool own = sameFile(prev->path, exe);
        // The mapping has no path itself, so it takes kind and name from the file before it.
        kind = own ? Kind::kOwnData : isLibrary(prev->path) ? Kind::kLibData : Kind::kFile;
        name = kind == Kind::kFile ? prev->path : baseName(prev->path);
      } else if (writable && prev && prev->path.empty() && prev->perms[0] == '-' &&
                 prev->perms[1] == '-' && prev->end == m.start) {
        // No thread's stack pointer was found here, but a no-access mapping just below is how a
        // thread stack is usually laid out.
        kind = Kind::kThreadStack;
        name = "stack by its guard page";
      } else {
        name = "anonymous";
      }
    } else if (m.path == "[heap]") {
      kind = Kind::kHeap;
      name = m.path;
    } else if (m.path == "[stack]") {
      kind = Kind::kMainStack;
      name = m.path;
    } else if (m.path == "[vdso]" || m.path == "[vvar]" || m.path == "[vsyscall]") {
      kind = Kind::kKernel;
      name = m.path;
    } else if (sameFile(m.path, exe)) {
      kind = byPerms(m.perms, Kind::kOwnCode, Kind::kOwnReadOnly, Kind::kOwnData);
      name = baseName(exe);
    } else if (m.path[0] == '/' && isLibrary(m.path)) {
      kind = byPerms(m.perms, Kind::kLibCode, Kind::kLibReadOnly, Kind::kLibData);
      name = baseName(m.path);
    } else {
      kind = m.path[0] == '/' ? Kind::kFile : Kind::kAnon;
      name = m.path;
    }
    Item& item = sums[{kind, name}];
    item.kind = kind;
    item.name = name;
    item.mappings++;
    item.rss_kb += m.rss_kb;
    item.pss_kb += m.pss_kb;
    item.clean_kb += m.clean_kb;
    item.dirty_kb += m.dirty_kb;
    item.swap_kb += m.swap_kb;
  }
  std::vector<Item> out;
  for (auto& [key, item] : sums) out.push_back(std::move(item));
  // rss_kb is swapped between the two ties and the rest is not: largest Rss first, then kind and
  // name ascending. With 300 against 100 the test is 100 < 300, so 300 comes first.
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
    return std::tie(b.rss_kb, a.kind, a.name) < std::tie(a.rss_kb, b.kind, b.name);
  });
  return out;
}

namespace {

void line(std::ostream& out, const char* what, const std::string& name, const Item& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%-18s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %5d  %s\n", what,
                s.rss_kb, s.clean_kb, s.dirty_kb, s.pss_kb, s.mappings, name.c_str());
  out << buf;
}

// The column widths must match those in line(), or the titles drift from the numbers.
void heading(std::ostream& out) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-18s %9s %9s %9s %9s %5s  %s\n", "kind", "Rss kB", "clean kB",
                "dirty kB", "Pss kB", "maps", "what");
  out << buf;
}

}  // namespace

void Render(const std::vector<Item>& items, std::ostream& out) {
  Item total;
  std::map<Kind, Item> by_kind;
  for (const Item& i : items) {
    // Each item goes into the grand total and its kind's sum in one pass; operator[] makes the
    // kind's entry on first use.
    for (Item* s : {&total, &by_kind[i.kind]}) {
      s->mappings += i.mappings;
      s->rss_kb += i.rss_kb;
      s->pss_kb += i.pss_kb;
      s->clean_kb += i.clean_kb;
      s->dirty_kb += i.dirty_kb;
      s->swap_kb += i.swap_kb;
    }
  }
  std::vector<std::pair<Kind, Item>> kinds(by_kind.begin(), by_kind.end());
  // Kinds with equal Rss keep the map's order by Kind.
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.second.rss_kb > b.second.rss_kb; });
  heading(out);
  line(out, "(total)", "", total);
  for (const auto& [kind, s] : kinds) {
    char share[32];
    // 250 of 1000 kB prints 25.0% of Rss; a zero total gives 0.0 rather than a division by zero.
    std::snprintf(share, sizeof share, "%.1f%% of Rss",
                  total.rss_kb
                      ? 100.0 * static_cast<double>(s.rss_kb) / static_cast<double>(total.rss_kb)
                      : 0.0);
    line(out, KindName(kind), share, s);
  }
  if (total.swap_kb > 0) out << "swapped out: " << total.swap_kb << " kB\n";
  out << "\n";
  heading(out);
  for (const Item& i : items) {
    // Items with nothing resident are left out here, though their mappings and swap are in the
    // totals above.
    if (i.rss_kb > 0) line(out, KindName(i.kind), i.name, i);
  }
}

}  // namespace smaps
