// Back-off evaluation of one transfer path.
#include "cache/backoff.h"

namespace agent::cache {

int64_t NextSleepTime(int64_t len) {
  if (len <= 0) return 30;
  if (len < 120) return len * 2;
  return 300;
}

void Backoff::Evaluate(int64_t sendTime) {
  const int64_t failed = FailedCount.load(), success = SuccessCount.load();
  // Evaluates only once the window has run out; with no window both fields are 0, so this holds.
  if (failed > 0 && SleepTime.load() < sendTime - StartSleepTime.load()) {
    // Integer division gives 1 only when nothing succeeded: 9 failed and 1 delivered yields 0,
    // closing the window.
    if (failed / (failed + success) >= 1) {
      StartSleepTime.store(sendTime);
      SleepTime.store(NextSleepTime(SleepTime.load()));
    } else {
      StartSleepTime.store(0);
      SleepTime.store(0);
    }
  }
  SuccessCount.store(0);
  FailedCount.store(0);
}

}  // namespace agent::cache
