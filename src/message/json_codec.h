// The agent's JSON form of its wire messages, driven by the message descriptors: keys are the
// schema field names in field-number order, zero values left out, <, > and & escaped, 64-bit
// integers as bare numbers, doubles as the shortest text that reads back the same.
// Not the canonical protobuf JSON mapping; never mix the two.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace agent::message {

// Appends the JSON form of m to out. A NaN or infinite double (or a float or bytes field, which
// the form does not define) is an error, and then nothing is appended.
[[nodiscard]] base::Status AppendJson(std::string& out, const google::protobuf::Message& m);
[[nodiscard]] base::Result<std::string> ToJson(const google::protobuf::Message& m);

// Reads one JSON document into m, which is cleared first. Keys match field names exactly, else
// without regard to ASCII case; unknown keys are ignored; missing keys and null leave the zero
// value. A wrong JSON type (a string for a number, a fraction or exponent for an integer, a
// number out of range, an array for a single field) or malformed JSON fails the whole document
// and leaves m cleared. Thread-safe (each thread uses its own parser).
[[nodiscard]] base::Status FromJson(std::string_view json, google::protobuf::Message* m);

}  // namespace agent::message
