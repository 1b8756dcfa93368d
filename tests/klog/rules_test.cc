// Kernel-log rules: the first rule in list order wins, a rule that does not compile never
// matches and does not disturb the others, an empty answer keeps the rules in force.
#include "klog/rules.h"

#include <gtest/gtest.h>

#include "klog/watcher.h"
#include "support/log_capture.h"

namespace agent::klog {
namespace {

::tolvik3::KernelLogConfResponse answer(
    const std::vector<std::pair<std::string, std::string>>& rules, const std::string& id = "s1") {
  ::tolvik3::KernelLogConfResponse r;
  int64_t n = 0;
  for (const auto& [name, shortName] : rules) {
    auto* k = r.add_klogconfs();
    k->set_id(++n);
    k->set_name(name);
    k->set_content("about " + shortName);
    k->set_shortname(shortName);
  }
  r.set_sessionid(id);
  return r;
}

TEST(KlogRules, FirstMatchingRuleInListOrder) {
  KlogConfCache cache;
  std::string logged = testing::LoggedBy([&] {
    ASSERT_EQ(cache.UpdateKlogConfCache(answer({{"oom", "oom"},
                                                {"Out of (memory|mana)", "oom2"},
                                                {"[invalid", "bad"},
                                                {"memory", "mem"},
                                                {"(?i)i/o error", "io"}})),
              5u);
  });
  EXPECT_NE(logged.find("[config][UpdateKlogConfCache] invalid klog rule [invalid"),
            std::string::npos)
      << logged;
  const auto rules = cache.GetItems();
  struct Case {
    const char* message;
    const char* rule;  // null: none
  };
  const Case cases[] = {
      {"Out of memory: Killed process 42", "Out of (memory|mana)"},
      {"oom-killer invoked, memory low", "oom"},  // "memory" matches too, but later
      {"low memory", "memory"},                   // past the rule that does not compile
      {"[invalid", nullptr},
      {"Buffer I/O error on dev sda1", "(?i)i/o error"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const KlogConf* got = errorKeywordMatch(*rules, c.message);
    if (c.rule == nullptr) {
      EXPECT_EQ(got, nullptr) << c.message;
    } else {
      ASSERT_NE(got, nullptr) << c.message;
      EXPECT_EQ(got->Name, c.rule) << c.message;
    }
  }
}

TEST(KlogRules, OnlyInvalidRulesNeverMatch) {
  const KlogRules rules({{1, "(", "", "a"}, {2, "*x", "", "b"}});
  EXPECT_EQ(rules.invalid().size(), 2u);
  EXPECT_EQ(rules.FirstMatch("( *x anything"), nullptr);
}

TEST(KlogConfCache, StoresAnswersWholeAndKeepsThemOnAnEmptyOne) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.GetItems()->items().empty());
  EXPECT_FALSE(cache.Inited());
  const std::string noRules = testing::LoggedBy(
      [&] { EXPECT_EQ(errorKeywordMatch(*cache.GetItems(), "anything"), nullptr); });
  EXPECT_NE(noRules.find("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"),
            std::string::npos)
      << noRules;

  ASSERT_EQ(cache.UpdateKlogConfCache(answer({{"oom", "o"}, {"panic", "p"}})), 2u);
  const auto first = cache.GetItems();
  EXPECT_EQ(first->items(),
            (std::vector<KlogConf>{{1, "oom", "about o", "o"}, {2, "panic", "about p", "p"}}));
  const std::string empty =
      testing::LoggedBy([&] { EXPECT_EQ(cache.UpdateKlogConfCache(answer({}, "s-7")), 0u); });
  EXPECT_NE(empty.find("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is "
                       "none,SessionId: s-7"),
            std::string::npos)
      << empty;
  EXPECT_EQ(cache.GetItems(), first);  // the same list, untouched

  ASSERT_EQ(cache.UpdateKlogConfCache(answer({{"bug", "b"}})), 1u);
  EXPECT_EQ(cache.GetItems()->items().size(), 1u);
  EXPECT_EQ(first->items().size(), 2u);  // a reader's list stays whole
  EXPECT_FALSE(cache.Inited());          // the refresher sets the flag, not the store
}

}  // namespace
}  // namespace agent::klog
