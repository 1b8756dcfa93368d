// The adaptive back-off of one transfer path: per-period success and failure counts and the
// window during which batches go straight to the spool. All fields atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

struct Backoff {
  std::atomic<int64_t> SuccessCount{0};    // batches delivered since the last evaluation
  std::atomic<int64_t> FailedCount{0};     // failed attempts since the last evaluation
  std::atomic<int64_t> StartSleepTime{0};  // window start, Unix seconds; 0 means none
  std::atomic<int64_t> SleepTime{0};       // window length in seconds; 0 means none

  // True while a window is open at Unix time now.
  bool Open(int64_t now) const {
    const int64_t start = StartSleepTime.load(), len = SleepTime.load();
    return start > 0 && len > 0 && now - start < len;
  }
  // Decides the next window from this period's counts (sendTime: when the evaluated send began)
  // and clears the counts. Not safe against a concurrent Evaluate; the batcher runs one at a time.
  void Evaluate(int64_t sendTime);
};

// The window length that follows len: 0 → 30 → 60 → 120 → 300, then 300.
int64_t NextSleepTime(int64_t len);

}  // namespace agent::cache
