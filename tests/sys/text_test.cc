// The number words of the parsers: what reads as a figure and what does not.
#include "sys/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent::sys {
namespace {

// A word counts as a number only when the whole of it reads as a finite decimal, so one trailing
// space, a second sign or a hex prefix is enough to refuse it.
TEST(ParseDouble, FiniteDecimalsOnly) {
  const struct {
    const char* word;
    std::optional<double> want;  // nothing: refused
  } cases[] = {
      {"0.25", 0.25},
      {"12", 12},
      {"-3e2", -300},
      {"+1", 1},
      {"+.5", 0.5},
      {"-0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},  // beyond a double
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"-nan", std::nullopt},
      {"+nan", std::nullopt},
      {"nan(123)", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"+inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"-infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    // No accepted word has the value 7, which makes it a marker: "12" must turn it into 12, while
    // "1e400" must leave it at 7 and not at infinity.
    double got = 7;
    const bool ok = ParseDouble(c.word, got);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.word << '"';
    // The comparison is exact, with no tolerance, and since -0 equals 0 it does not tell the two
    // zeros apart.
    EXPECT_EQ(got, c.want.value_or(7))
        << '"' << c.word << "\" (a refused word leaves out as it was)";
  }
}

}  // namespace
}  // namespace agent::sys
