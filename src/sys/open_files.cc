// file-nr, file-max and limits.conf readers.
#include "sys/open_files.h"

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {

// Extracts the words of one line, either the first line of a kernel counter file or the hard
// open-file limit in limits.conf, as mode selects. A missing limit line is reported as an error
// with a fixed text, and IsLimitUnable recognises it by that text alone, so wrapping the message
// would break the test.
bool IsLimitUnable(const base::Status& s) { return !s.ok() && s.message() == kLimitUnable; }

base::Result<std::vector<std::string>> OpenFileWords(std::string_view text, int mode) {
  using R = base::Result<std::vector<std::string>>;
  auto words = [](std::string_view line) {
    std::vector<std::string> out;
    // Copied, because the views point into a text that getSysOpenFileStat frees on return.
    for (std::string_view w : Fields(line)) out.emplace_back(w);
    return out;
  };
  if (mode == 0) {
    if (text.empty()) return R::Error("bad mode");
    return words(text.substr(0, text.find('\n')));
  }
  if (mode != 1) return R::Error("bad mode");
  std::vector<std::string> found;
  ForEachLine(text, [&](std::string_view line) {
    if (!found.empty()) return;
    const auto f = Fields(line);
    // A commented line fails here: "#*" is not "*", and "# * hard nofile 65535" has five words.
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") found = words(line);
  });
  if (found.empty()) return R::Error(kLimitUnable);
  return found;
}

bool ParseNofileLimit(std::string_view word, std::optional<double>& out) {
  if (word == "unlimited" || word == "infinity" || word == "-1") {
    out.reset();
    return true;
  }
  double v = 0;
  if (!ParseDouble(word, v)) return false;
  out = v;
  return true;
}

base::Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = file::ToString(path);
  if (!text.ok()) return text.status();
  return OpenFileWords(text.value(), mode);
}

}  // namespace agent::sys
