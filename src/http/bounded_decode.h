// Decoding request bodies within bounds: a body beyond the sample bounds is refused before it is
// parsed, and large bodies are decoded two at a time (the parser's memory grows with the body,
// and the server reads many bodies at once).
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <semaphore>
#include <string_view>

#include "base/status.h"

namespace agent::http {

// Bodies above this size wait for one of kLargeDecodes places before they are decoded.
inline constexpr size_t kLargeBody = size_t{1} << 20;
inline constexpr int kLargeDecodes = 2;

// Holds a place while it lives when the body is large; small bodies pass at once.
class DecodeSlot {
 public:
  explicit DecodeSlot(size_t bodySize);
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;

 private:
  bool held_ = false;
};

// message::FromJson under a DecodeSlot, after message::WithinBodyBounds.
[[nodiscard]] base::Status DecodeBounded(std::string_view body, google::protobuf::Message* m);

}  // namespace agent::http
