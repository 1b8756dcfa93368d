// Fuzz target: kernel-log keyword rules as the heartbeat server sends them, and the collectors'
// white and black lists, matched against a line. Every line of the input but the last is a
// pattern (at most eight), the last line is the text. A rule list's first match must be the
// first pattern, in list order, that matches on its own.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_scratch.h"
#include "sys/klog_conf.h"
#include "sys/klog_watch.h"
#include "sys/regexp_list.h"
#include "tolvik3.pb.h"

namespace {

namespace sys = agent::sys;

constexpr size_t kMaxPatterns = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::Scratch::Get().Tick();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> patterns;
  for (size_t nl = input.find('\n'); nl != std::string_view::npos && patterns.size() < kMaxPatterns;
       nl = input.find('\n')) {
    patterns.emplace_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  const std::string_view text = input;

  // What each pattern says on its own.
  RE2::Options opts;
  opts.set_log_errors(false);
  int expected = -1;
  size_t invalid = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const RE2 re(patterns[i], opts);
    if (!re.ok()) {
      ++invalid;
      continue;
    }
    if (expected < 0 && RE2::PartialMatch(text, re)) expected = static_cast<int>(i);
  }

  // The rule list as the cache stores it from a response.
  ::tolvik3::KernelLogConfResponse response;
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto* c = response.add_klogconfs();
    c->set_id(static_cast<int64_t>(i));
    c->set_name(patterns[i]);
    c->set_shortname("r" + std::to_string(i));
  }
  sys::KlogConfCache cache;
  if (cache.UpdateKlogConfCache(response) != patterns.size()) std::abort();
  const auto rules = cache.GetItems();
  const sys::KlogConf* hit = sys::errorKeywordMatch(*rules, text);
  const int got = hit == nullptr ? -1 : static_cast<int>(hit - rules->items().data());
  if (got != expected) std::abort();
  if (rules->invalid().size() != invalid) std::abort();

  // The same patterns as a white and a black list.
  const sys::RegexpList list(patterns, "collector.fuzz.whitelist");
  if (list.Any(text) != (expected >= 0)) std::abort();
  if (sys::CheckRegexpList(text, list, true) != (expected >= 0)) std::abort();
  if (sys::CheckRegexpList(text, list, false) != (expected < 0)) std::abort();
  return 0;
}
