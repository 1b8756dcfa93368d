// JSON writer: escaping and number formatting rules of the agent's JSON forms.
#include "message/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/number_text.h"

namespace agent::message {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Bytes copied unchanged: printable ASCII except ", \, <, > and &. A table keeps the common
// path to one load per byte.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Whether all eight bytes of w are plain: none below 0x20 or from 0x80, none of ", &, <, >, \.
// Checks a word at a time so long plain runs cost a fraction of a load per byte.
bool plain8(uint64_t w) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  const auto anyZero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  uint64_t bad = w & k80;
  bad |= (w - k01 * 0x20) & ~w & k80;                 // a byte below 0x20
  bad |= anyZero((w ^ (k01 * 0x22)) & (k01 * 0xFB));  // " (0x22) or & (0x26)
  bad |= anyZero((w ^ (k01 * 0x3C)) & (k01 * 0xFD));  // < (0x3C) or > (0x3E)
  bad |= anyZero(w ^ (k01 * 0x5C));                   // backslash
  return bad == 0;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool keepHtml) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (plain8(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (keepHtml && (c == '<' || c == '>' || c == '&')) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendU(out, c);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals: escape them like the other unsafe ones.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      AppendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i += 3;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

bool AppendJsonDouble(std::string& out, double d) { return base::AppendShortestDouble(out, d); }

void JsonWriter::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::Open(char c) {
  Sep();
  out_ += c;
  first_.push_back(true);
}

void JsonWriter::Close(char c) {
  out_ += c;
  if (first_.size() > 1) first_.pop_back();
}

void JsonWriter::Key(std::string_view k) {
  Sep();
  AppendJsonString(out_, k, keepHtml_);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s, keepHtml_);
}

void JsonWriter::Int(int64_t v) {
  Sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Double(double d) {
  Sep();
  if (!AppendJsonDouble(out_, d)) {
    out_ += "null";
    if (error_.empty()) error_ = "json: unsupported value: " + std::to_string(d);
  }
}

void JsonWriter::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  Sep();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  Sep();
  out_ += json;
}

void JsonWriter::Clear() {
  out_.clear();
  first_.assign(1, true);
  after_key_ = false;
  error_.clear();
}

}  // namespace agent::message
