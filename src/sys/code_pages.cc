// Dropping the resident pages of the program's code mappings.
#include "sys/code_pages.h"

#include <sys/mman.h>

#include <charconv>

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool parseHex(std::string_view w, uintptr_t& out) {
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out, 16);
  return ec == std::errc() && end == w.data() + w.size() && !w.empty();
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
  const auto maps = file::ToString("/proc/self/maps");
  if (!maps.ok()) return -1;
  int dropped = 0;
  for (const CodeRange& r : CodeRanges(maps.value())) {
    // Read-only private file pages: dropping them loses nothing, the next run of that code
    // maps the page cache's copy again.
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) {
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace agent::sys
