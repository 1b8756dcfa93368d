// Fuzz target: kernel-log keyword rules as the heartbeat server sends them, and the collectors'
// white and black lists, matched against a line. Every line of the input but the last is a
// pattern (at most eight), the last line is the text. A rule list's first match must be the
// first pattern, in list order, that matches on its own. What a list of patterns compiles to is
// kept for the next inputs with the same patterns (most mutations change the text alone), so
// that an input costs its matching and the compiling only when its patterns are new.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_scratch.h"
#include "klog/rules.h"
#include "klog/watcher.h"
#include "sys/regexp_list.h"
#include "tolvik3.pb.h"

namespace {

namespace sys = agent::sys;
namespace klog = agent::klog;

constexpr size_t kMaxPatterns = 8;
// Pattern lists kept compiled, the oldest dropped first.
constexpr size_t kKeptLists = 64;

// One list of patterns compiled each way the agent uses it.
struct Compiled {
  std::vector<std::unique_ptr<RE2>> alone;       // each pattern on its own; null when it is invalid
  std::shared_ptr<const klog::KlogRules> rules;  // the rule list as the cache stores it
  std::unique_ptr<sys::RegexpList> list;         // the same patterns as a white or black list
};

std::unique_ptr<Compiled> compile(const std::vector<std::string>& patterns) {
  auto c = std::make_unique<Compiled>();
  RE2::Options opts;
  opts.set_log_errors(false);
  size_t invalid = 0;
  for (const std::string& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      ++invalid;
      re.reset();
    }
    c->alone.push_back(std::move(re));
  }
  // The rule list as the cache stores it from a response.
  ::tolvik3::KernelLogConfResponse response;
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto* conf = response.add_klogconfs();
    conf->set_id(static_cast<int64_t>(i));
    conf->set_name(patterns[i]);
    conf->set_shortname("r" + std::to_string(i));
  }
  klog::KlogConfCache cache;
  if (cache.UpdateKlogConfCache(response) != patterns.size()) std::abort();
  c->rules = cache.GetItems();
  if (c->rules->invalid().size() != invalid) std::abort();
  c->list = std::make_unique<sys::RegexpList>(patterns, "collector.fuzz.whitelist");
  return c;
}

// The compiled form of patterns (key: the pattern lines of the input), made on first use.
const Compiled& compiled(std::string_view key, const std::vector<std::string>& patterns) {
  static auto* kept = new std::map<std::string, std::unique_ptr<Compiled>, std::less<>>();
  static auto* order = new std::deque<std::string>();
  if (auto it = kept->find(key); it != kept->end()) return *it->second;
  if (order->size() == kKeptLists) {
    kept->erase(order->front());
    order->pop_front();
  }
  order->emplace_back(key);
  return *kept->emplace(std::string(key), compile(patterns)).first->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::Scratch::Get().Tick();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> patterns;
  size_t keyEnd = 0;
  for (size_t nl = input.find('\n'); nl != std::string_view::npos && patterns.size() < kMaxPatterns;
       nl = input.find('\n', keyEnd)) {
    patterns.emplace_back(input.substr(keyEnd, nl - keyEnd));
    keyEnd = nl + 1;
  }
  const std::string_view key = input.substr(0, keyEnd);
  const std::string_view text = input.substr(keyEnd);
  const Compiled& c = compiled(key, patterns);

  // What each pattern says on its own.
  int expected = -1;
  for (size_t i = 0; i < c.alone.size() && expected < 0; ++i) {
    if (c.alone[i] && RE2::PartialMatch(text, *c.alone[i])) expected = static_cast<int>(i);
  }

  const klog::KlogConf* hit = klog::errorKeywordMatch(*c.rules, text);
  const int got = hit == nullptr ? -1 : static_cast<int>(hit - c.rules->items().data());
  if (got != expected) std::abort();

  // The same patterns as a white and a black list.
  if (c.list->Any(text) != (expected >= 0)) std::abort();
  if (sys::CheckRegexpList(text, *c.list, true) != (expected >= 0)) std::abort();
  if (sys::CheckRegexpList(text, *c.list, false) != (expected < 0)) std::abort();
  return 0;
}
