// What the ingestion routes count; shown by the statistics page. Atomic, never reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::http {

// "/api/upload" requests refused by validation or by the transfer call, and mini-host uploads
// refused for their timestamp or by the transfer call.
inline std::atomic<int64_t> ThirdPartFailedNum{0};
// "/api/upload" requests whose gray sending failed.
inline std::atomic<int64_t> ThirdPartGrayFailedNum{0};

}  // namespace agent::http
