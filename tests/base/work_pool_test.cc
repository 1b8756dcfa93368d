// The worker pool: threads start with the work, never beyond the bound, and end when idle.
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent::base {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkPool, StartsThreadsWithTheWorkUpToItsBoundAndEndsThemWhenIdle) {
  WorkPool pool("test-pool", 3, 50ms);
  EXPECT_EQ(pool.Threads(), 0u);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running.load(), 3);  // the other seven wait for a free thread
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return done.load() == 10; }));
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  // Work after an idle spell starts a thread again.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// After a burst, steady work a job at a time keeps one thread: the others, never woken, end.
TEST(WorkPool, ShrinksBackUnderSteadyWorkAfterABurst) {
  WorkPool pool("test-pool", 4, 300ms);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      ++running;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      --running;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  release = true;
  ASSERT_TRUE(eventually([&] { return running.load() == 0; }));
  // A short job every 20 ms, far more often than the idle time of 300 ms.
  std::atomic<int> ran{0};
  EXPECT_TRUE(eventually([&] {
    const int before = ran.load();
    pool.Submit([&] { ++ran; });
    std::this_thread::sleep_for(20ms);
    return ran.load() > before && pool.Threads() == 1;
  }));
}

TEST(WorkPool, CloseWaitsForRunningJobsAndDropsQueuedOnes) {
  std::atomic<int> done{0};
  {
    WorkPool pool("test-pool", 1, 10s);
    pool.Submit([&] {
      std::this_thread::sleep_for(100ms);
      ++done;
    });
    ASSERT_TRUE(eventually([&] { return pool.Threads() == 1; }));
    pool.Submit([&] { done += 100; });  // queued behind the first
    std::this_thread::sleep_for(10ms);
    pool.Close();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(pool.Threads(), 0u);
    pool.Submit([&] { done += 1000; });  // refused once closed
  }
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace agent::base
