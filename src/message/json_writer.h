// A small streaming JSON writer for the agent's exact JSON forms: HTML-safe string escaping
// (<, >, & as \u003c, \u003e, \u0026), integers as bare numbers, doubles as the shortest text
// that reads back to the same value (exponent form below 1e-6 and from 1e21).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace agent::message {

// Appends s as a quoted JSON string to out. Invalid UTF-8 bytes become \ufffd; "<", ">" and "&"
// become \u003c, \u003e and \u0026 unless keepHtml.
void AppendJsonString(std::string& out, std::string_view s, bool keepHtml = false);
// Appends d to out; returns false (and appends nothing) for NaN and infinities.
bool AppendJsonDouble(std::string& out, double d);

// Writes one JSON document; commas are placed automatically. Not thread-safe.
class JsonWriter {
 public:
  // keepHtml: strings keep "<", ">" and "&" as they are (see AppendJsonString).
  explicit JsonWriter(bool keepHtml = false) : keepHtml_(keepHtml) { first_.push_back(true); }
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // An object key; the next value call writes its value.
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A non-finite value writes null and marks the document failed (see status()).
  void Double(double d);
  void Bool(bool b);
  void Null();
  // Already-encoded JSON text, written as one value.
  void Raw(std::string_view json);

  // Error when a non-finite double was written.
  base::Status status() const {
    return error_.empty() ? base::Status::Ok() : base::Status::Error(error_);
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear();

 private:
  void Open(char c);
  void Close(char c);
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no value written yet
  bool after_key_ = false;
  bool keepHtml_ = false;
  std::string error_;
};

}  // namespace agent::message
