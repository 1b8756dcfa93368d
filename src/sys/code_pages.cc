// Dropping the resident pages of the program's code mappings.
#include "sys/code_pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sys/text.h"

namespace agent::sys {
namespace {

bool parseHex(std::string_view w, uintptr_t& out) {
  if (w.empty() || w.size() > 16) return false;
  uintptr_t v = 0;
  for (char c : w) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uintptr_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

std::vector<CodeRange> CodeRanges(std::string_view maps) {
  std::vector<CodeRange> out;
  ForEachLine(maps, [&](std::string_view line) {
    // start-end perms offset dev inode path
    const auto f = Fields(line);
    if (f.size() < 6 || f[1] != "r-xp" || f[5].empty() || f[5][0] != '/') return;
    const auto dash = f[0].find('-');
    if (dash == std::string_view::npos) return;
    CodeRange r;
    if (!parseHex(f[0].substr(0, dash), r.start) || !parseHex(f[0].substr(dash + 1), r.end) ||
        r.end <= r.start) {
      return;
    }
    out.push_back(r);
  });
  return out;
}

int DropResidentCode() {
  std::ifstream in("/proc/self/maps");
  if (!in) return -1;
  std::ostringstream text;
  text << in.rdbuf();
  int dropped = 0;
  for (const CodeRange& r : CodeRanges(text.str())) {
    // Read-only private file pages: dropping them loses nothing, the next run of that code
    // maps the page cache's copy again.
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) {
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace agent::sys
