// Named task threads.
#include "base/tasks.h"

#include <pthread.h>

namespace agent::base {

// Runs functions on named threads that are asked to stop through a token and then joined. Stopping
// is cooperative: a join lasts until the function returns, so a task must not end itself from its
// own thread.
void TaskGroup::Start(const std::string& name, std::function<void(std::stop_token)> fn) {
  // Named by the thread itself before fn runs, so fn and the threads it starts see the name.
  std::jthread t([fn = std::move(fn), name = name.substr(0, 15)](std::stop_token st) {
    pthread_setname_np(pthread_self(), name.c_str());
    fn(st);
  });
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(t));
}

void TaskGroup::StopAll() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock, so a task still ending can call Size.
    threads.swap(threads_);
  }
  // All are asked before the first join, so they wind down side by side.
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

ThreadNameScope::ThreadNameScope(const std::string& name) {
  pthread_getname_np(pthread_self(), old_, sizeof old_);
  // Linux refuses a name over 15 bytes rather than cutting it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadNameScope::~ThreadNameScope() { pthread_setname_np(pthread_self(), old_); }

Task::Task(const std::string& name, std::function<void(std::stop_token)> fn)
    : thread_([this, fn = std::move(fn), name = name.substr(0, 15)](std::stop_token st) {
        pthread_setname_np(pthread_self(), name.c_str());
        fn(st);
        // Pairs with the acquire in Done: whoever sees true also sees what fn wrote.
        done_.store(true, std::memory_order_release);
      }) {}

Task::~Task() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace agent::base
