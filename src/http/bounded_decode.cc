// The places of DecodeSlot and the bounded decoder.
#include "http/bounded_decode.h"

#include "message/json_codec.h"
#include "message/json_shape.h"

namespace agent::http {
namespace {

// Limits how many large bodies are decoded at the same time, using one semaphore shared by the
// process.
std::counting_semaphore<kLargeDecodes>& places() {
  static std::counting_semaphore<kLargeDecodes> s(kLargeDecodes);
  return s;
}

}  // namespace

DecodeSlot::DecodeSlot(size_t bodySize) {
  // A body of exactly 1048576 bytes passes without waiting; one byte more takes a place.
  if (bodySize <= kLargeBody) return;
  places().acquire();
  // Remembered so that the destructor gives back only a place that was really taken.
  held_ = true;
}

DecodeSlot::~DecodeSlot() {
  if (held_) places().release();
}

base::Status DecodeBounded(std::string_view body, google::protobuf::Message* m) {
  // Taken before the bounds check, so scanning a large body also happens under a place.
  const DecodeSlot slot(body.size());
  if (!message::WithinBodyBounds(body)) {
    return base::Status::Error("json: more than " + std::to_string(message::kMaxSamples) +
                               " samples or " + std::to_string(message::kMaxValues) + " values");
  }
  return message::FromJson(body, m);
}

}  // namespace agent::http
