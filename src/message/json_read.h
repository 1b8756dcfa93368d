// Reading helpers shared by the JSON decoders: a per-thread parser and strict scalar reads
// (null leaves the target unchanged; a wrong JSON type, a fraction or exponent for an integer, or
// a number out of range is an error) and key matching.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace agent::message::jsonread {

namespace dom = simdjson::dom;

// Parses json (with the fastest kernel the CPU supports). Documents up to 1 MiB use this
// thread's parser, larger ones a parser put in `big`, so that a thread keeps no large buffers
// after one large request. The element is valid until the next call on the same thread and
// while `big` lives.
simdjson::error_code Parse(std::string_view json, dom::element& root,
                           std::unique_ptr<dom::parser>& big);

// ASCII case-insensitive equality (keys are schema field names, all ASCII).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Each returns false for a value of the wrong kind; for null it returns true and leaves out
// unchanged. The expected kind is tried first: these run for every field of every record.
inline bool ReadString(dom::element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return v.is_null();
  out.assign(s);
  return true;
}

// A fraction, an exponent or a value beyond int64 is not an int64.
inline bool ReadInt64(dom::element v, int64_t& out) {
  return !v.get_int64().get(out) || v.is_null();
}

// Fails for negative numbers too.
inline bool ReadUint64(dom::element v, uint64_t& out) {
  return !v.get_uint64().get(out) || v.is_null();
}

inline bool ReadDouble(dom::element v, double& out) {
  return !v.get_double().get(out) || v.is_null();
}

inline bool ReadBool(dom::element v, bool& out) { return !v.get_bool().get(out) || v.is_null(); }

}  // namespace agent::message::jsonread
