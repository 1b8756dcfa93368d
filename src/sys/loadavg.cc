// /proc/loadavg reader.
#include "sys/loadavg.h"

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {

// Turns the first three words of the load-average text into doubles, stopping at the first one
// that is missing or malformed, so a caller gets either a complete Loadavg or an error.
base::Result<Loadavg> ParseLoadAvg(std::string_view text) {
  const auto f = Fields(text);
  Loadavg l;
  // In the order of the text, so i picks both the word and its field: "0.52 0.58 0.59 1/389 4211"
  // fills all three and the rest is ignored.
  double* slots[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= f.size())
      return base::Status::Error("loadavg: only " + std::to_string(f.size()) + " fields in \"" +
                                 std::string(text) + "\"");
    if (!ParseDouble(f[i], *slots[i])) {
      return base::Status::Error("strconv.ParseFloat: parsing \"" + std::string(f[i]) +
                                 "\": invalid syntax");
    }
  }
  return l;
}

base::Result<Loadavg> LoadAvg(const base::Root& root) {
  auto text = file::ToTrimString(root.Proc("loadavg"));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(text.value());
}

}  // namespace agent::sys
