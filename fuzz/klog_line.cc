// Fuzz target: one line of the followed system log, as the kernel-log watcher handles it: split,
// its syslog time read in a fixed month (March, and January for the year-before rule), its
// message matched against a small fixed rule list. The time zone is fixed (with summer time) so
// that runs repeat.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "host_scratch.h"
#include "sys/klog_conf.h"
#include "sys/klog_parse.h"
#include "sys/klog_watch.h"

namespace {

namespace sys = agent::sys;

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const sys::KlogRules& rules() {
  static const sys::KlogRules* r = new sys::KlogRules({
      {1, "Out of memory", "oom", "oom"},
      {2, "I/O error, dev [a-z]+", "io", "io_error"},
      {3, "EXT4-fs error", "ext4", "ext4"},
      {4, "soft lockup - CPU#[0-9]+ stuck", "lockup", "lockup"},
  });
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::Scratch::Get().Tick();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = sys::splitKlogString(line);
  if (fields) {
    if (!within(fields->month, line) || !within(fields->day, line) ||
        !within(fields->clock, line) || !within(fields->message, line)) {
      std::abort();
    }
    (void)sys::formatTime(fields->month, fields->day, fields->clock, {2026, 3});
  }
  // The watcher keeps one minute memo over all its lines: it must give what a fresh reading gives.
  static sys::MinuteMemo memo;
  for (const sys::ReadingDate at : {sys::ReadingDate{2026, 3}, sys::ReadingDate{2026, 1}}) {
    const auto fresh = sys::analysisKlogString(line, at);
    const auto remembered = sys::analysisKlogString(line, at, &memo);
    if (fresh.has_value() != remembered.has_value()) std::abort();
    if (!fresh) continue;
    if (!fields) std::abort();  // a kernel line always splits
    if (fresh->timeStamp != remembered->timeStamp || fresh->message != remembered->message ||
        !within(fresh->message, line)) {
      std::abort();
    }
    (void)sys::errorKeywordMatch(rules(), fresh->message);
  }
  return 0;
}
