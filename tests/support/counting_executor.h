// An executor that runs each job at once in the caller's thread and counts them: a test sees
// which work went to the pool and which stayed on the loop.
#pragma once

#include <functional>

#include "base/loop.h"

namespace agent::testsupport {

class CountingExecutor final : public base::Executor {
 public:
  void Submit(std::function<void()> job) override {
    ++jobs;
    job();
  }
  int jobs = 0;
};

}  // namespace agent::testsupport
