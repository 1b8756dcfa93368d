// Kernel-log keyword rules.
#include "klog/rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include "log/log.h"

namespace agent::klog {
namespace {

RE2::Options ruleOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

// All valid patterns in one automaton: a line is scanned once, whatever the number of rules.
struct KlogRules::Set {
  Set() : set(ruleOptions(), RE2::UNANCHORED) {}
  RE2::Set set;
  std::vector<size_t> rule;  // set index -> index in items_
};

KlogRules::KlogRules(std::vector<KlogConf> items) : items_(std::move(items)) {
  compiled_.reserve(items_.size());
  auto set = std::make_unique<Set>();
  bool setOk = true;
  for (size_t i = 0; i < items_.size(); ++i) {
    auto re = std::make_unique<RE2>(items_[i].Name, ruleOptions());
    if (!re->ok()) {
      invalid_.push_back(items_[i].Name + ": " + re->error());
      re.reset();
    } else if (setOk) {
      setOk = set->set.Add(items_[i].Name, nullptr) >= 0;
      set->rule.push_back(i);
    }
    compiled_.push_back(std::move(re));
  }
  // Without the set (too large for its memory budget) the rules are tried one by one.
  if (setOk && !set->rule.empty() && set->set.Compile()) set_ = std::move(set);
}

KlogRules::~KlogRules() = default;

const KlogConf* KlogRules::FirstMatch(std::string_view message) const {
  if (set_) {
    // Most lines match nothing: asked first without the list of matches, which costs an
    // allocation per call.
    RE2::Set::ErrorInfo error{RE2::Set::kNoError};
    thread_local std::vector<int> hits;
    if (set_->set.Match(message, nullptr, &error) && set_->set.Match(message, &hits, &error)) {
      size_t first = items_.size();
      for (int h : hits) first = std::min(first, set_->rule[static_cast<size_t>(h)]);
      return &items_[first];
    }
    if (error.kind == RE2::Set::kNoError) return nullptr;
    // The automaton ran out of memory on this text: the rules one by one decide.
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (compiled_[i] && RE2::PartialMatch(message, *compiled_[i])) return &items_[i];
  }
  return nullptr;
}

KlogConfCache::KlogConfCache()
    : items_(std::make_shared<const KlogRules>(std::vector<KlogConf>{})) {}

std::shared_ptr<const KlogRules> KlogConfCache::GetItems() const {
  std::lock_guard lock(mu_);
  return items_;
}

size_t KlogConfCache::UpdateKlogConfCache(const ::tolvik3::KernelLogConfResponse& response) {
  if (response.klogconfs_size() == 0) {
    log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                response.sessionid().c_str());
    return 0;
  }
  std::vector<KlogConf> items;
  items.reserve(static_cast<size_t>(response.klogconfs_size()));
  for (const auto& r : response.klogconfs()) {
    items.push_back({r.id(), r.name(), r.content(), r.shortname()});
  }
  // Compiled here, once per list, outside the lock.
  auto rules = std::make_shared<const KlogRules>(std::move(items));
  for (const auto& bad : rules->invalid()) {
    log::ERRORF("[config][UpdateKlogConfCache] invalid klog rule %s, it never matches\n",
                bad.c_str());
  }
  const size_t n = rules->items().size();
  {
    std::lock_guard lock(mu_);
    items_ = std::move(rules);
  }
  generation_.fetch_add(1, std::memory_order_release);
  return n;
}

KlogConfCache& KlogConfPointer() {
  static KlogConfCache* cache = new KlogConfCache();
  return *cache;
}

}  // namespace agent::klog
