// The words the open-file collector reads from file-nr, file-max and limits.conf.
#include "sys/open_files.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent::sys {
namespace {

using Words = std::vector<std::string>;

// Mode 0 returns the words of the first line. Mode 1 looks for the first line that sets a hard
// nofile limit for "*", so 1024 wins over the later 9, and soft limits, other users and commented
// lines do not count.
TEST(OpenFileWords, FirstLineAndTheHardNofileLineForEveryUser) {
  struct Case {
    const char* name;
    const char* text;
    int mode;
    Words want;  // empty: an error
    const char* error;
  } cases[] = {
      {"file-nr", "405\t0\t2466112\n", 0, {"405", "0", "2466112"}, ""},
      {"empty file", "", 0, {}, "bad mode"},
      {"unknown mode", "x", 2, {}, "bad mode"},
      {"hard line",
       "# comment\n* soft nofile 512\n* hard nofile 1024\n* hard nofile 9\n",
       1,
       {"*", "hard", "nofile", "1024"},
       ""},
      {"commented out", "#* hard nofile 1024\n", 1, {}, kLimitUnable},
      {"soft only", "* soft nofile 1024\n", 1, {}, kLimitUnable},
      {"other user", "root hard nofile 1024\n", 1, {}, kLimitUnable},
      {"unlimited", "* hard nofile unlimited\n", 1, {"*", "hard", "nofile", "unlimited"}, ""},
  };
  for (const auto& c : cases) {
    auto got = OpenFileWords(c.text, c.mode);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      // IsLimitUnable must tell the missing limit line apart from other failures: it is true for
      // kLimitUnable and false for "bad mode".
      EXPECT_EQ(IsLimitUnable(got.status()), std::string(c.error) == kLimitUnable) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), c.want) << c.name;
    }
  }
}

// Only exact words and -1 mean no limit. -2 is an ordinary number, and "Unlimited", "inf" and
// "nan" are refused.
TEST(ParseNofileLimit, NumbersAndTheWordsForNoLimit) {
  const struct {
    const char* word;
    bool ok;
    std::optional<double> want;  // nothing: no limit
  } cases[] = {
      {"1024", true, 1024}, {"0", true, 0},     {"unlimited", true, {}},  {"infinity", true, {}},
      {"-1", true, {}},     {"-2", true, -2},   {"Unlimited", false, {}}, {"inf", false, {}},
      {"nan", false, {}},   {"+-1", false, {}}, {"", false, {}},
  };
  for (const auto& c : cases) {
    // No case wants 5, so it shows both that a failed parse leaves the output alone and that a
    // word for no limit really clears it.
    std::optional<double> got = 5;
    EXPECT_EQ(ParseNofileLimit(c.word, got), c.ok) << c.word;
    EXPECT_EQ(got, c.ok ? c.want : std::optional<double>(5)) << c.word;
  }
}

}  // namespace
}  // namespace agent::sys
