// Sample construction (rounding, tags) and the catalogue.
#include "define/catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "define/metric_value.h"

namespace agent::define {
namespace {

// Pins down how a raw reading and its tags become a sample, and what the grouped metric table
// contains. The sample tests call NewMetricValue directly and compare either the rounded value or
// the whole struct. The table test walks MetricOverview() group by group, and no test shares state
// with another.
TEST(NewMetricValue, RoundsThroughOneDecimalText) {
  // Halfway cases depend on the stored binary value: 0.25 is an exact tie and goes to the even
  // digit, 0.2, while 0.35 is stored slightly below and gives 0.3, and 0.05 slightly above and
  // gives 0.1.
  const struct {
    double in, out;
  } cases[] = {
      {12.345, 12.3}, {99.96, 100.0}, {0.25, 0.2},
      {0.35, 0.3},    {-0.25, -0.2},  {0.05, 0.1},
      {0.04, 0},      {1e300, 1e300}, {123456789.06, 123456789.1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewMetricValue("m", "gauge", {}, c.in).Value, c.out) << c.in;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(NewMetricValue("m", "gauge", {}, std::nan("")).Value));
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, inf).Value, inf);
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, -inf).Value, -inf);
  // Negative zero equals zero under ==, so only the sign bit shows that the minus survived
  // rounding.
  EXPECT_TRUE(std::signbit(NewMetricValue("m", "gauge", {}, -0.04).Value));
}

TEST(NewMetricValue, JoinsTagsAndLeavesStampsEmpty) {
  MetricValue want;
  want.Metric = "sys.host.disk.io.util";
  want.MetricType = "gauge";
  want.Value = 1.5;
  EXPECT_EQ(NewMetricValue(DiskIoUtil.Name, "gauge", {}, 1.5), want);
  want.Tags = "device=sda";
  EXPECT_EQ(NewMetricValue(DiskIoUtil.Name, "gauge", {"device=sda"}, 1.5), want);
  // Tags are joined as they are, commas inside a tag included.
  want.Tags = "device=sda,mount=/a,b,x=";
  EXPECT_EQ(NewMetricValue(DiskIoUtil.Name, "gauge", {"device=sda", "mount=/a,b", "x="}, 1.5),
            want);
}

TEST(Catalogue, GroupsAndEntries) {
  const auto& overview = MetricOverview();
  std::vector<std::string> groups;
  for (const auto& [name, entries] : overview) groups.push_back(name);
  EXPECT_EQ(groups, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                              "net", "process", "self_monitor", "socket"}));
  // at() throws for an absent key, so the group must exist even without entries.
  EXPECT_TRUE(overview.at("net").empty());
  ASSERT_EQ(overview.at("process").size(), 10u);
  EXPECT_EQ(overview.at("process").front(), ProcETime);
  EXPECT_EQ(overview.at("process").front().Name, "sys.host.process.etime");
  EXPECT_EQ(overview.at("cpu").size(), 14u);
  EXPECT_EQ(overview.at("load").back(), LoadAvg15Min);

  // No two entries share a name; the two ungrouped entries are in no group.
  std::set<std::string_view> names;
  size_t count = 0;
  for (const auto& [group, entries] : overview) {
    for (const Metric& m : entries) {
      names.insert(m.Name);
      ++count;
    }
  }
  // The set drops a repeated name but count still includes it, so one duplicate makes the two
  // differ.
  EXPECT_EQ(names.size(), count);
  EXPECT_FALSE(names.contains(ProcTotalCount.Name));
  EXPECT_FALSE(names.contains(ProcCountUsedPercent.Name));
}

}  // namespace
}  // namespace agent::define
