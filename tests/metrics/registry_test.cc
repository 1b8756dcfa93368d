// Registry: exposition text, registration rules, series creation under concurrency.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace agent::metrics {
namespace {

TEST(PromRegistry, ExposesFamiliesByNameWithEscapesAndSortedSeries) {
  // The first three parts are joined with underscores and empty ones are left out: "b", "" and
  // "plain" give b_plain. The fourth is the help text.
  Gauge plain({"b", "", "plain", "help with \\ and\nnewline"});
  GaugeVec vec({"a", "x", "vec", "two labels"}, {"device", "mount"});
  // This family is registered but never gets a series, so the text below has no c_empty lines.
  GaugeVec empty({"c", "", "empty", "never set"}, {"x"});
  Registry r;
  // b_plain is registered before a_x_vec, yet comes after it in the text: families are ordered by
  // name.
  ASSERT_TRUE(r.Register(plain).ok());
  ASSERT_TRUE(r.Register(vec).ok());
  ASSERT_TRUE(r.Register(empty).ok());
  vec.WithLabels({"sdb", "/data"}).Set(1.5);
  vec.WithLabels({"sda", "quote\" back\\ nl\n"}).Set(-2);
  vec.WithLabels({"sda", "/"}).Set(std::nan(""));
  // Same labels as the line before, so the same series: the last value wins and a single +Inf line
  // is expected.
  vec.WithLabels({"sda", "/"}).Set(std::numeric_limits<double>::infinity());
  vec.WithLabels({"sdc", "/big"}).Set(1e21);
  // Help text escapes backslash and newline, label values the double quote as well. Series are
  // sorted by their values, so sda with "/" comes before sda with "quote...", and both before sdb.
  EXPECT_EQ(r.Expose(),
            "# HELP a_x_vec two labels\n"
            "# TYPE a_x_vec gauge\n"
            "a_x_vec{device=\"sda\",mount=\"/\"} +Inf\n"
            "a_x_vec{device=\"sda\",mount=\"quote\\\" back\\\\ nl\\n\"} -2\n"
            "a_x_vec{device=\"sdb\",mount=\"/data\"} 1.5\n"
            "a_x_vec{device=\"sdc\",mount=\"/big\"} 1e+21\n"
            "# HELP b_plain help with \\\\ and\\nnewline\n"
            "# TYPE b_plain gauge\n"
            "b_plain 0\n");
  // A series shows one value at a time, so NaN and negative infinity need a second exposition.
  vec.WithLabels({"sda", "/"}).Set(std::nan(""));
  plain.Set(-std::numeric_limits<double>::infinity());
  const std::string text = r.Expose();
  EXPECT_NE(text.find("a_x_vec{device=\"sda\",mount=\"/\"} NaN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("b_plain -Inf\n"), std::string::npos) << text;
}

TEST(PromRegistry, RegistrationRules) {
  Gauge g({"sys", "host", "x", ""});
  // Only the help text differs from g, but a family name may belong to one object only, so this
  // one is refused.
  Gauge same_name({"sys", "host", "x", "other"});
  // Prometheus reserves label names that begin with two underscores.
  GaugeVec bad_label({"sys", "host", "y", ""}, {"__reserved"});
  // With the empty parts dropped the name is 1abc, and a metric name may not begin with a digit.
  Gauge bad_name({"", "", "1abc", ""});
  GaugeVec dash_label({"sys", "host", "z", ""}, {"a-b"});
  Registry r;
  EXPECT_TRUE(r.Register(g).ok());
  EXPECT_TRUE(r.Register(g).ok()) << "the same object twice is a no-op";
  EXPECT_FALSE(r.Register(same_name).ok());
  EXPECT_FALSE(r.Register(bad_label).ok());
  EXPECT_FALSE(r.Register(bad_name).ok());
  EXPECT_FALSE(r.Register(dash_label).ok());
  EXPECT_TRUE(r.Has("sys_host_x"));
  // A refused object leaves nothing behind, as the full text below confirms.
  EXPECT_FALSE(r.Has("sys_host_y"));
  // An empty help text still leaves the space after the name.
  EXPECT_EQ(r.Expose(), "# HELP sys_host_x \n# TYPE sys_host_x gauge\nsys_host_x 0\n");
}

TEST(PromRegistry, SeriesKeepIdentityAndWrongArityIsDetached) {
  GaugeVec vec({"", "", "v", "h"}, {"a", "b"});
  Registry r;
  ASSERT_TRUE(r.Register(vec).ok());
  GaugeSeries& s = vec.WithLabels({"x", "y"});
  // Both lookups must lead to the same object, not to equal copies, so that a reference held by a
  // caller keeps feeding the exposed series.
  EXPECT_EQ(&s, &vec.WithLabelValues(std::vector<std::string>{"x", "y"}));
  // Values that would collide if joined naively stay distinct series.
  EXPECT_NE(&vec.WithLabels({"x,y", ""}), &vec.WithLabels({"x", ",y"}));
  // A wrong number of values still returns a series that can be set, so callers need no check, but
  // it is neither counted nor exposed.
  vec.WithLabels({"only-one"}).Set(7);
  vec.WithLabels({"1", "2", "3"}).Set(7);
  // One series from {"x", "y"} and two from the pair above.
  EXPECT_EQ(vec.SeriesCount(), 3u);
  // The other series are all 0 and no name or label holds a 7, so a single such digit would betray
  // a detached series.
  EXPECT_EQ(r.Expose().find('7'), std::string::npos);
}

TEST(PromRegistry, ConcurrentCreationSettingAndExpositionKeepEverySeries) {
  GaugeVec vec({"", "", "c", "h"}, {"k"});
  Registry r;
  ASSERT_TRUE(r.Register(vec).ok());
  constexpr int kSeries = 500;
  // Each writer visits all 500 keys four times from its own starting point: with offset 250, i = 0
  // sets "250" and i = 250 sets "0". The threads therefore race both to create new series and to
  // set existing ones.
  auto work = [&](int offset) {
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < kSeries; ++i) {
        vec.WithLabels({std::to_string((i + offset) % kSeries)}).Set(i);
      }
    }
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Series seen before an exposition must be in it.
    while (!done) {
      // The count is taken before the exposition. Series are only added during this test, so the
      // text may hold more of them than counted, but not fewer.
      const size_t before = vec.SeriesCount();
      const std::string text = r.Expose();
      size_t lines = 0;
      for (char c : text) lines += c == '\n';
      // Two lines beyond the series are HELP and TYPE. A family without series prints neither, so
      // the bound holds only from the first series on.
      if (before > 0) {
        EXPECT_GE(lines, before + 2);
      }
    }
  });
  std::thread t1(work, 0), t2(work, 250), t3(work, 125);
  t1.join();
  t2.join();
  t3.join();
  // Set after the writers have ended, so the reader keeps exposing throughout the writing; it must
  // then be joined before vec and r go out of scope.
  done = true;
  reader.join();
  EXPECT_EQ(vec.SeriesCount(), static_cast<size_t>(kSeries));
  const std::string text = r.Expose();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // 500 series plus the HELP and TYPE lines: 502, so no key was lost or created twice.
  EXPECT_EQ(lines, kSeries + 2u);
}

}  // namespace
}  // namespace agent::metrics
