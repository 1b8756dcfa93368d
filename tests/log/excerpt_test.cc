// Bodies as log text: token values masked in JSON and text forms, control bytes escaped, and
// long bodies cut to an excerpt with their length.
#include "log/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::log {
namespace {

TEST(Masked, TokenValuesAndControlBytes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"metric":"m","token":"abc"})", R"({"metric":"m","token":"******"})"},
      {R"({"TOKEN" : "abc","x":1})", R"({"TOKEN" : "******","x":1})"},
      {R"({"Token":"a\"b,c}","x":1})", R"({"Token":"******","x":1})"},  // escaped quote inside
      {R"({"token":12345,"x":1})", R"({"token":******,"x":1})"},
      {R"({"a":{"token":"x"},"b":[{"tOkEn":"y"}]})",
       R"({"a":{"token":"******"},"b":[{"tOkEn":"******"}]})"},
      {R"(SessionId: "s" Token: "abc" Ip: "h")", R"(SessionId: "s" Token: "******" Ip: "h")"},
      {"token: abc def", "token: ****** def"},
      // JSON quoted inside a string, as the text form of a field shows it.
      {R"(Tags: "{\"token\":\"abc\",\"k\":1}")", R"(Tags: "{\"token\":\"******\",\"k\":1}")"},
      // Names that only contain the word, and the word without a colon, are left alone.
      {R"({"access_token":"a","tokens":"b","token_id":"c"})",
       R"({"access_token":"a","tokens":"b","token_id":"c"})"},
      {"mytoken: a, token is b", "mytoken: a, token is b"},
      {R"({"token":"unterminated)", R"({"token":"******")"},
      {"{\"token\"\n:\n\"abc\"}", "{\"token\"\\n:\\n\"******\"}"},
      // A body cannot start a log line or hide a control sequence.
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {std::string("t\tx\x1b[31m\x7f") + '\0' + "z", "t\\x09x\\x1b[31m\\x7f\\x00z"},
      {"h\xc3\xa9 \\n", "h\xc3\xa9 \\n"},  // UTF-8 and backslashes stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Masked(c.in), c.want) << c.in;
}

TEST(Excerpt, LongBodiesAreCutWithTheirLength) {
  const std::string big(16384, 'x');
  EXPECT_EQ(Excerpt(big), std::string(kExcerptBytes, 'x') + "... (16384 bytes)");
  EXPECT_EQ(Excerpt(std::string(kExcerptBytes, 'y')), std::string(kExcerptBytes, 'y'));
  EXPECT_EQ(Excerpt("short\nbody"), "short\\nbody");

  // The bound counts the body's bytes; escapes may make the excerpt longer.
  EXPECT_EQ(Excerpt(std::string(2000, '\n'), 4), "\\n\\n\\n\\n... (2000 bytes)");
  // A token whose key starts inside the excerpt is masked whole, never shown in part.
  const std::string secret = R"({"a":1,"token":")" + std::string(3000, 's') + R"("})";
  EXPECT_EQ(Excerpt(secret, 20), R"({"a":1,"token":"******"... (3018 bytes))");
  EXPECT_EQ(Excerpt(secret, 10), R"({"a":1,"token":"******"... (3018 bytes))");
  EXPECT_EQ(Excerpt(secret, 3), R"({"a... (3018 bytes))");
  // No character is cut in half.
  EXPECT_EQ(Excerpt("ab\xc3\xa9"
                    "cd",
                    3),
            "ab... (6 bytes)");
  EXPECT_EQ(Excerpt("ab\xe2\x82\xac"
                    "cd",
                    4),
            "ab... (7 bytes)");
}

}  // namespace
}  // namespace agent::log
