// Process-wide delivery counters, shared by the send queue, the spool resenders, the self-metrics
// collectors and the statistics page. Atomic, start at 0, never reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::define {

// Retries (second and third attempts) of the plain and the gray transfer path since start.
inline std::atomic<int64_t> TransferRetryNum{0};
inline std::atomic<int64_t> TransferGrayRetryNum{0};
// Spool lines that could not be decoded back into a sample.
inline std::atomic<int64_t> UnmarshalFailedNum{0};

}  // namespace agent::define
