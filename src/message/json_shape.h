// A look at a JSON text before it is parsed: how many elements its largest array holds and how
// many values it holds in all, so that a body can be refused before the parser's memory grows
// with it.
#pragma once

#include <cstddef>
#include <string_view>

namespace agent::message {

struct JsonShape {
  size_t maxArray = 0;  // elements of the largest array
  size_t values = 0;    // scalars, objects and arrays, keys not counted
  // False when the nesting goes deeper than the parsers accept (the text is refused anyway).
  bool ok = true;
};

// One pass over json without allocating beyond its nesting depth. Malformed text is measured as
// far as it can be; the parser refuses it afterwards.
JsonShape MeasureJson(std::string_view json);

// The samples one request may carry, and the values its body may hold in all (a sample has
// about a dozen).
inline constexpr size_t kMaxSamples = 100'000;
inline constexpr size_t kMaxValues = 2'000'000;

// True when json is within kMaxSamples elements per array and kMaxValues values.
bool WithinBodyBounds(std::string_view json);

}  // namespace agent::message
