// White and black list tests.
#include "sys/regexp_list.h"

#include <re2/re2.h>

#include <map>

#include "log/log.h"

namespace agent::sys {

// Compiles patterns once and answers match tests from the result. A compiled pattern shares its
// index with its text, and null marks a failed one, which logInvalid reports and Any skips.
// ForPass keeps one list per name and thread, so unchanged patterns are not compiled again.
RegexpList::RegexpList(const std::vector<std::string>& patterns, std::string_view what)
    : what_(what), patterns_(patterns) {
  compiled_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (!re->ok()) re.reset();
    compiled_.push_back(std::move(re));
  }
  logInvalid();
}

void RegexpList::logInvalid() const {
  for (size_t i = 0; i < compiled_.size(); ++i) {
    if (compiled_[i]) continue;
    // The failed object was dropped by the constructor, so the pattern is compiled again just for
    // its error text.
    const RE2 again(patterns_[i], RE2::Quiet);
    log::ERRORF("[sys][CheckRegexpList] invalid pattern \"%s\" in %s: %s, it never matches\n",
                patterns_[i].c_str(), what_.c_str(), again.error().c_str());
  }
}

const RegexpList& RegexpList::ForPass(const std::vector<std::string>& patterns,
                                      std::string_view what) {
  thread_local std::map<std::string, RegexpList, std::less<>> cache;
  auto it = cache.find(what);
  if (it != cache.end() && it->second.patterns_ == patterns) {
    // A rebuilt list logs in its constructor; a reused one has to do so here.
    it->second.logInvalid();
    return it->second;
  }
  // emplace leaves an existing key as it is, so the outdated list must go first.
  if (it != cache.end()) cache.erase(it);
  return cache.emplace(std::string(what), RegexpList(patterns, what)).first->second;
}

// Defaulted here because destroying the unique_ptr elements needs the complete RE2 type, which the
// header only declares.
RegexpList::~RegexpList() = default;
RegexpList::RegexpList(RegexpList&&) noexcept = default;
RegexpList& RegexpList::operator=(RegexpList&&) noexcept = default;

bool RegexpList::Any(std::string_view text) const {
  for (const auto& re : compiled_) {
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

bool CheckRegexpList(std::string_view text, const RegexpList& patterns, bool white) {
  return white ? patterns.Any(text) : !patterns.Any(text);
}

}  // namespace agent::sys
