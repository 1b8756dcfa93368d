// JSON writer: escaping and number forms.
#include "message/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace agent::message {
namespace {

// Checks the append functions for numbers and strings on their own, then JsonWriter, which adds
// structure and commas around values. The append functions add to a string owned by the caller,
// while the writer keeps its text and an error status until cleared.
TEST(JsonWriter, DoublesUseShortestTextAndGoStyleExponents) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {-2.5, "-2.5"},
      {12.3, "12.3"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(AppendJsonDouble(s, c.in));
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string s;
  EXPECT_FALSE(AppendJsonDouble(s, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(s, std::numeric_limits<double>::infinity()));
  // Both refusals must leave the string untouched, not just return false.
  EXPECT_EQ(s, "");
}

TEST(JsonWriter, EscapesHtmlControlAndInvalidUtf8) {
  std::string s;
  // The space after \x01 is needed: a hexadecimal escape takes every hex digit that follows, so
  // the c of "cpu" would join it. The last three bytes are valid UTF-8 for U+2028, which is
  // escaped all the same.
  AppendJsonString(s, "a<b>&\"\\\n\t\x01 cpu使用率 \xff \xe2\x80\xa8");
  EXPECT_EQ(s, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001 cpu使用率 \\ufffd \\u2028\"");
  // Kept as they are on request; everything else is escaped as before.
  std::string kept;
  AppendJsonString(kept, "a<b>&\"\x01 > 50", true);
  EXPECT_EQ(kept, "\"a<b>&\\\"\\u0001 > 50\"");
  // The constructor argument makes the same choice for the whole writer, and it covers keys as
  // well as values.
  JsonWriter w(true);
  w.BeginObject();
  w.Key("k<");
  w.String("v>&");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"k<":"v>&"})");
}

TEST(JsonWriter, PlacesCommasAndFlagsNonFiniteValues) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Int(-5);
  w.Key("b");
  w.BeginArray();
  w.String("x");
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":["x",true,null],"c":{}})");
  EXPECT_TRUE(w.status().ok());
  w.Clear();
  // The bad number shows up in status(), so a caller has to look there before using the text.
  w.Double(std::nan(""));
  EXPECT_FALSE(w.status().ok());
}

// Every byte value at every position of a long plain run: the word-at-a-time scan must stop at
// exactly the bytes the per-byte rule escapes.
TEST(JsonWriter, EscapesEachByteAtEveryOffset) {
  const auto escaped = [](unsigned char b) -> std::string {
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '<':
        return "\\u003c";
      case '>':
        return "\\u003e";
      case '&':
        return "\\u0026";
    }
    if (b >= 0x80) return "\\ufffd";  // a lone byte is never valid UTF-8
    if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      return buf;
    }
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 256; ++b) {
    // With 8-byte words, 20 bytes make two full words and a tail of four, so the odd byte visits
    // every place in a word and in the tail.
    for (size_t at = 0; at < 20; ++at) {
      std::string in(20, 'x');
      in[at] = static_cast<char>(b);
      std::string out;
      AppendJsonString(out, in);
      EXPECT_EQ(out, "\"" + std::string(at, 'x') + escaped(static_cast<unsigned char>(b)) +
                         std::string(19 - at, 'x') + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace agent::message
