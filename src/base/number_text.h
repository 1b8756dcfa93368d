// The one text form of a double shared by the JSON forms and the metrics exposition: the
// shortest digits that read back to the same value, plain notation from 1e-6 up to 1e21,
// exponent notation outside ("1e-7", "1.5e+21").
#pragma once

#include <string>

namespace agent::base {

// Appends d to out; returns false (and appends nothing) for NaN and infinities.
bool AppendShortestDouble(std::string& out, double d);

}  // namespace agent::base
