// The checks a sample handed over by another program must pass before its batch is forwarded,
// with the refusal codes and messages the callers see.
#pragma once

#include <cstdint>
#include <string>

#include "tolvik3.pb.h"

namespace agent::http {

inline constexpr int64_t kErrorData = 110101;      // "Error data"
inline constexpr int64_t kInvalidFormat = 110102;  // "Invalid data Format"
inline constexpr int64_t kMetricEndpointNull = 110103;
inline constexpr int64_t kEndpointInvalid = 110110;
inline constexpr int64_t kMetricInvalid = 110111;
inline constexpr int64_t kTimestampInvalid = 110112;
inline constexpr int64_t kTagsInvalid = 110113;
inline constexpr int64_t kUpstreamFailed = 110114;  // "Invalid data Format" of a failed hbs call

// The message of a refusal code ("" for one this file does not know).
std::string RefusalMessage(int64_t code);

// Which tests a sample must pass: all of them for "/api/upload"; a mini host's samples skip the
// metric-name and tags tests.
enum class CheckSet { kFull, kMiniHost };

// 0 when the sample passes, else the code of the first failing test, in this order: metric or
// endpoint empty; endpoint with a line feed or "|"; metric not at least three runs of [a-z0-9]
// joined by "." or "_" (kFull); timestamp <= 0; tags not empty and not in a=b form (kFull).
int64_t CheckSample(const ::tolvik3::TransferRequest::MetricValue& mv, CheckSet set);

}  // namespace agent::http
