// The process loop and pool: created on first use, living as long as the process.
#include "base/process_loop.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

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

namespace {

// Keeps run() going while no work is queued; never reset.
auto& workGuard() {
  static auto* guard = new auto(boost::asio::make_work_guard(ProcessIo()));
  return *guard;
}

// Never destroyed: an exit during start-up must not meet a joinable thread.
std::thread& startupThread() {
  static auto* t = new std::thread;
  return *t;
}

}  // namespace

void StartProcessLoop() {
  (void)workGuard();
  std::thread& t = startupThread();
  if (t.joinable()) return;
  t = std::thread([] { ProcessIo().run(); });
  pthread_setname_np(t.native_handle(), "loop");
}

void RunProcessLoop() {
  (void)workGuard();
  if (std::thread& t = startupThread(); t.joinable()) {
    // run() returns on the loop thread after the handler under way; what is queued stays queued.
    ProcessIo().stop();
    t.join();
    ProcessIo().restart();
  }
  for (;;) ProcessIo().run();
}

}  // namespace agent::base
