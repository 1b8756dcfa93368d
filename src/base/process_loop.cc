// The process loop and pool: created on first use, living as long as the process.
#include "base/process_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>

#include "base/asio_loop.h"
#include "base/work_pool.h"

namespace agent::base {

boost::asio::io_context& ProcessIo() {
  static auto* io = new boost::asio::io_context(1);
  return *io;
}

Loop& ProcessLoop() {
  static auto* loop = new AsioLoop(ProcessIo());
  return *loop;
}

Executor& ProcessPool() {
  // A pool thread outlives the gap between the 1 s passes, so a busy agent keeps its threads
  // instead of starting one per pass.
  static auto* pool = new WorkPool("work", kProcessPoolThreads, std::chrono::seconds(30));
  return *pool;
}

void RunProcessLoop() {
  auto guard = boost::asio::make_work_guard(ProcessIo());
  for (;;) ProcessIo().run();
}

}  // namespace agent::base
