// The KernelLog collector: a sample of 1 per matched line and rule, a single 0 for a rule that
// matched nothing, the record emptied by each pass, matches of unlisted rules dropped.
#include "funcs/kernel_log.h"

#include <gtest/gtest.h>

namespace agent::funcs {
namespace {

struct Sample {
  std::string tags;
  double value;
  bool operator==(const Sample&) const = default;
};

std::vector<Sample> pass(klog::KernelLogAlarm& alarm, const klog::KlogConfCache& rules) {
  std::vector<Sample> out;
  const Items items = KernelLog(alarm, rules);
  for (const auto& v : items.value()) {
    EXPECT_EQ(v.Metric, "sys.host.kernel.log");
    EXPECT_EQ(v.MetricType, "gauge");
    out.push_back({v.Tags, v.Value});
  }
  return out;
}

TEST(KernelLog, OneSamplePerMatchOrAZeroPerRule) {
  klog::KlogConfCache rules;
  klog::KernelLogAlarm alarm;
  alarm.appendData("oom");
  EXPECT_TRUE(pass(alarm, rules).empty());  // no rules: nothing, and the match is gone

  ::tolvik3::KernelLogConfResponse answer;
  for (const auto& [name, shortName] : std::vector<std::pair<std::string, std::string>>{
           {"Out of memory", "oom"}, {"EXT4-fs error", "fs"}, {"panic", "panic"}}) {
    auto* k = answer.add_klogconfs();
    k->set_name(name);
    k->set_shortname(shortName);
  }
  ASSERT_EQ(rules.UpdateKlogConfCache(answer), 3u);
  alarm.appendData("panic");
  alarm.appendData("Out of memory");
  alarm.appendData("panic");
  alarm.appendData("a rule no longer listed");
  EXPECT_EQ(
      pass(alarm, rules),
      (std::vector<Sample>{{"type=oom", 1}, {"type=fs", 0}, {"type=panic", 1}, {"type=panic", 1}}));
  // Emptied by the pass.
  EXPECT_EQ(pass(alarm, rules),
            (std::vector<Sample>{{"type=oom", 0}, {"type=fs", 0}, {"type=panic", 0}}));
}

}  // namespace
}  // namespace agent::funcs
