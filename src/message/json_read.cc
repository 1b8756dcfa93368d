// The per-thread parser of the JSON decoders.
#include "message/json_read.h"

#include <cctype>

namespace agent::message::jsonread {
namespace {

// The parser rejects integers beyond 64 bits, yet a double from 2^64 up to 1e21 is written in
// plain notation. Gives json with ".0" after each such integer outside strings, so that it
// reads as the double it is (and stays an error for integer fields); false when there is none.
bool widenBigIntegers(std::string_view json, std::string& out) {
  out.clear();
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    bool integer = true;
    while (end < json.size() &&
           (std::isdigit(static_cast<unsigned char>(json[end])) || json[end] == '.' ||
            json[end] == 'e' || json[end] == 'E' || json[end] == '+' || json[end] == '-')) {
      if (!std::isdigit(static_cast<unsigned char>(json[end]))) integer = false;
      ++end;
    }
    const size_t digits = end - i - (c == '-' ? 1 : 0);
    out.append(json.substr(i, end - i));
    if (integer && digits >= 20) {
      out += ".0";
      changed = true;
    }
    i = end;
  }
  return changed;
}

}  // namespace

simdjson::error_code Parse(std::string_view json, dom::element& root,
                           std::unique_ptr<dom::parser>& big) {
  constexpr size_t kKeptCapacity = 1 << 20;
  thread_local dom::parser small;
  dom::parser* pp = &small;
  if (json.size() > kKeptCapacity) pp = (big = std::make_unique<dom::parser>()).get();
  dom::parser& parser = *pp;
  auto err = parser.parse(json.data(), json.size(), true).get(root);
  if (err != simdjson::NUMBER_ERROR) return err;
  std::string widened;  // the parser keeps its own copy of what it parsed
  if (!widenBigIntegers(json, widened)) return err;
  return parser.parse(widened.data(), widened.size(), true).get(root);
}

}  // namespace agent::message::jsonread
