// /proc/meminfo reader.
#include "sys/meminfo.h"

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {

// Picks seven figures out of the meminfo text by exact key, then derives the swap in use; MemInfo
// puts the file read in front.
Mem ParseMemInfo(std::string_view text) {
  Mem m;
  const std::pair<std::string_view, uint64_t Mem::*> want[] = {
      {"Buffers:", &Mem::Buffers},           {"Cached:", &Mem::Cached},
      {"MemTotal:", &Mem::MemTotal},         {"MemFree:", &Mem::MemFree},
      {"MemAvailable:", &Mem::MemAvailable}, {"SwapTotal:", &Mem::SwapTotal},
      {"SwapFree:", &Mem::SwapFree},
  };
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    FieldsInto(line, f);
    // Drops unitless lines such as "HugePages_Total: 0", which have two words.
    if (f.size() != 3) return;
    for (const auto& [key, field] : want) {
      if (f[0] != key) continue;
      uint64_t v = 0;
      if (ParseU64(f[1], v)) m.*field = v;
      return;
    }
  });
  // Computed after the loop, since it needs both lines whatever their order; the comparison keeps
  // the unsigned difference from wrapping.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

base::Result<Mem> MemInfo(const base::Root& root) {
  auto text = file::ToString(root.Proc("meminfo"));
  if (!text.ok()) return text.status();
  return ParseMemInfo(text.value());
}

}  // namespace agent::sys
