// MeasureJson: a scanner that knows strings, keys, arrays and objects and nothing else.
#include "message/json_shape.h"

#include <vector>

namespace agent::message {
namespace {

// Deeper nesting is refused by the decoders' parser as well.
constexpr size_t kMaxDepth = 1024;

struct Level {
  bool array = false;
  bool expectKey = false;  // in an object, before a key
  size_t elements = 0;
};

}  // namespace

JsonShape MeasureJson(std::string_view json) {
  JsonShape shape;
  std::vector<Level> stack;
  // A value starts here: counted, and as an element of the array it sits in.
  auto value = [&] {
    ++shape.values;
    if (!stack.empty() && stack.back().array) {
      if (++stack.back().elements > shape.maxArray) shape.maxArray = stack.back().elements;
    }
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case '"': {
        const bool key = !stack.empty() && !stack.back().array && stack.back().expectKey;
        if (!key) value();
        if (key) stack.back().expectKey = false;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
          if (json[i] == '\\') ++i;
        }
        break;
      }
      case '{':
      case '[':
        value();
        if (stack.size() >= kMaxDepth) {
          shape.ok = false;
          return shape;
        }
        stack.push_back({c == '[', c == '{', 0});
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ',':
        if (!stack.empty() && !stack.back().array) stack.back().expectKey = true;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        break;
      default:
        // A number or literal: counted at its first character, the rest skipped.
        value();
        while (i + 1 < json.size()) {
          const char n = json[i + 1];
          if (n == ',' || n == ']' || n == '}' || n == ' ' || n == '\t' || n == '\r' || n == '\n' ||
              n == ':' || n == '"' || n == '[' || n == '{') {
            break;
          }
          ++i;
        }
        break;
    }
  }
  return shape;
}

bool WithinBodyBounds(std::string_view json) {
  const JsonShape shape = MeasureJson(json);
  return shape.ok && shape.maxArray <= kMaxSamples && shape.values <= kMaxValues;
}

}  // namespace agent::message
