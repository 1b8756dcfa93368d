// Fuzz target: one line of the followed system log, as the kernel-log watcher handles it: split,
// its syslog time read at fixed moments (mid-March, and the last second of a year for the
// year-before and year-after rules), its message matched against a small fixed rule list. No
// line may be placed more than a day (and an hour of summer time) after its reading. The time
// zone is fixed (with summer time) so that runs repeat.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "host_scratch.h"
#include "klog/rules.h"
#include "klog/syslog_line.h"
#include "klog/watcher.h"

namespace {

namespace klog = agent::klog;

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const klog::KlogRules& rules() {
  static const klog::KlogRules* r = new klog::KlogRules({
      {1, "Out of memory", "oom", "oom"},
      {2, "I/O error, dev [a-z]+", "io", "io_error"},
      {3, "EXT4-fs error", "ext4", "ext4"},
      {4, "soft lockup - CPU#[0-9]+ stuck", "lockup", "lockup"},
  });
  return *r;
}

// The moments lines are read at, with their Unix seconds.
struct Reading {
  klog::ReadingDate at;
  int64_t unix;
};

const std::vector<Reading>& readings() {
  static const std::vector<Reading>* r = [] {
    auto* out = new std::vector<Reading>;
    for (const klog::ReadingDate at :
         {klog::ReadingDate{2026, 3, 15, 12, 0, 0}, klog::ReadingDate{2025, 12, 31, 23, 59, 59}}) {
      std::tm local{};
      local.tm_year = at.year - 1900;
      local.tm_mon = at.month - 1;
      local.tm_mday = at.day;
      local.tm_hour = at.hour;
      local.tm_min = at.minute;
      local.tm_sec = at.second;
      local.tm_isdst = -1;
      out->push_back({at, static_cast<int64_t>(std::mktime(&local))});
    }
    return out;
  }();
  return *r;
}

constexpr int64_t kMostAhead = 86400 + 3600;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::Scratch::Get().Tick();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = klog::splitKlogString(line);
  if (fields) {
    if (!within(fields->month, line) || !within(fields->day, line) ||
        !within(fields->clock, line) || !within(fields->message, line)) {
      std::abort();
    }
    (void)klog::formatTime(fields->month, fields->day, fields->clock, readings()[0].at);
  }
  // The watcher keeps one minute memo over all its lines: it must give what a fresh reading gives.
  static klog::MinuteMemo memo;
  for (const Reading& r : readings()) {
    const auto fresh = klog::analysisKlogString(line, r.at);
    const auto remembered = klog::analysisKlogString(line, r.at, &memo);
    if (fresh.has_value() != remembered.has_value()) std::abort();
    if (!fresh) continue;
    if (!fields) std::abort();  // a kernel line always splits
    if (fresh->timeStamp != remembered->timeStamp || fresh->message != remembered->message ||
        !within(fresh->message, line)) {
      std::abort();
    }
    if (fresh->timeStamp > r.unix + kMostAhead) std::abort();
    (void)klog::errorKeywordMatch(rules(), fresh->message);
  }
  return 0;
}
