// What the delivery pipeline counts: shared by the send queue and the spool resenders, read by
// the self-metrics collectors and the statistics page. Atomic, start at 0, never reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

struct DeliveryCounters {
  // Retries (second and third attempts) of the plain and the gray path since start.
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Spool lines that could not be decoded back into a sample.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  // Samples the send queue dropped because it was full when they were taken.
  std::atomic<int64_t> QueueDroppedNum{0};
};

// The agent's counters.
DeliveryCounters& Counters();

}  // namespace agent::cache
