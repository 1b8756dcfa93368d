// Open-file collector.
#include "funcs/open_files.h"

#include <algorithm>
#include <optional>

#include "define/metric_value.h"
#include "log/log.h"
#include "sys/open_files.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

// Logs a failed parse of word with the given message start.
void logParse(const char* what, const std::string& word) {
  log::ERRORF("[funcs][OpenFileNum] open file %s ParseFloat error: %s", what,
              ("invalid syntax: \"" + word + "\"").c_str());
}

// The first word of the first line of the kernel file rel (under /proc) as a number; logs the
// failure with the file's name or with what (the figure it is) and gives nothing.
std::optional<double> firstNumber(const base::Root& root, const char* rel, const char* what) {
  auto words = sys::getSysOpenFileStat(root.Proc(rel), 0);
  if (!words.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/%s failed, err: %s", rel, words.error().c_str());
    return std::nullopt;
  }
  const std::string word = words->empty() ? "" : words->front();
  double v = 0;
  if (!sys::ParseDouble(word, v)) {
    logParse(what, word);
    return std::nullopt;
  }
  return v;
}

}  // namespace

Items OpenFileNum(const base::Root& root) {
  std::vector<define::MetricValue> out;
  const auto used = firstNumber(root, "sys/fs/file-nr", "used");
  if (!used) return out;
  const auto global = firstNumber(root, "sys/fs/file-max", "max global");
  if (!global) return out;
  double local = *global;
  auto limits = sys::getSysOpenFileStat(root.Etc("security/limits.conf"), 1);
  if (!limits.ok() && !sys::IsLimitUnable(limits.status())) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                limits.error().c_str());
    return out;
  }
  if (limits.ok()) {
    std::optional<double> limit;
    if (!sys::ParseNofileLimit(limits.value()[3], limit)) {
      logParse("max local", limits.value()[3]);
      return out;
    }
    if (limit) local = *limit;
  }
  const double max = std::min(*global, local);
  if (max <= 0) {
    // A ratio over no handles at all has no value to send.
    log::ERRORF("[funcs][OpenFileNum] open file max is %g, no ratio", max);
    return out;
  }
  out.push_back(define::NewMetricValue("sys.host.open.file.used", "gauge", {}, *used));
  out.push_back(
      define::NewMetricValue("sys.host.open.file.used.percent", "gauge", {}, *used / max));
  out.push_back(define::NewMetricValue("sys.host.open.file.max", "gauge", {}, max));
  return out;
}

}  // namespace agent::funcs
