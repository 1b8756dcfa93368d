// Reading a spool directory back between kills of its writer.
#include "spool_audit.h"

#include <algorithm>
#include <regex>

#include "message/metric_value_json.h"
#include "support/files.h"

namespace agent::testsupport {
namespace fs = std::filesystem;

namespace {

std::string clip(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "..." : s; }

}  // namespace

// A missing directory reads as one without files, so the files known from earlier passes are still
// reported as removed.
SpoolAudit::Pass SpoolAudit::Read(const fs::path& dir) {
  Pass pass;
  std::set<std::string> present;
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Digits without a leading zero: "17" passes, "017" and "17.tmp" are faults and are not
      // read.
      if (!std::regex_match(name, std::regex(R"([1-9][0-9]*)"))) {
        pass.faults.push_back(name + ": not a spool file name");
        continue;
      }
      present.insert(name);
      ++pass.files;
      readFile(name, ReadFile(e.path()), pass);
    }
  }
  // Names are never dropped from files_, so a removed file is a fault again in each later pass.
  for (const auto& [name, f] : files_) {
    if (!present.count(name))
      pass.faults.push_back(name + ": removed, " + std::to_string(f.text.size()) + " bytes");
  }
  return pass;
}

void SpoolAudit::readFile(const std::string& name, const std::string& text, Pass& pass) {
  File& f = files_[name];
  // The old contents must be a prefix of the new. A file seen for the first time has empty old
  // contents and passes; a shortened one fails.
  if (text.compare(0, f.text.size(), f.text) != 0) {
    pass.faults.push_back(name + ": changed other than at its end (" +
                          std::to_string(f.text.size()) + " bytes before, " +
                          std::to_string(text.size()) + " now)");
    f.checked = 0;  // check it whole again
  }
  size_t pos = f.checked;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    const std::string where = name + " at byte " + std::to_string(pos);
    // With "aa\nbb" read before, torn holds 3 -> 2. If the file is now "aa\nbb\ncc\n", "bb" at 3
    // still has 2 bytes and is skipped, even if it would decode, and "cc" at 6 is checked as new.
    if (auto cut = f.torn.find(pos); cut != f.torn.end()) {
      // A line cut by a kill, ended since by the next writer's fresh line feed.
      if (line.size() != cut->second) {
        pass.faults.push_back(where + ": a cut line was continued: " + clip(line));
      }
      continue;
    }
    if (line.empty()) {
      ++pass.newEmpty;
      continue;
    }
    // Encoding the decoded sample must give back the same bytes, because the crash test looks
    // samples up by their encoded text.
    auto v = message::MetricValueFromJson(line);
    std::string again;
    if (!v.ok()) {
      pass.faults.push_back(where + ": does not decode (" + v.error() + "): " + clip(line));
    } else if (!message::AppendMetricValueJson(again, v.value()).ok() || again != line) {
      pass.faults.push_back(where + ": not in the line format: " + clip(line));
    } else {
      // The set keeps equal lines once, while the two counters count each of them.
      samples_.insert(line);
      ++pass.newLines;
      ++lines_;
      pass.newestStamp = std::max(pass.newestStamp, v.value().Timestamp);
    }
  }
  if (pos < text.size()) {
    // The last line has no line feed: cut by a kill while it was written.
    auto [cut, fresh] = f.torn.emplace(pos, text.size() - pos);
    // emplace keeps an existing entry, so a tail left unchanged since the last pass is not counted
    // twice.
    if (fresh) {
      ++pass.newTorn;
      ++torn_;
    } else if (cut->second != text.size() - pos) {
      pass.faults.push_back(name + " at byte " + std::to_string(pos) +
                            ": a cut line was continued: " + clip(text.substr(pos)));
    }
  }
  // Stops at the start of a cut tail, so the next pass looks at it again.
  f.checked = pos;
  f.text = text;
}

}  // namespace agent::testsupport
