// Publication of configuration snapshots.
#include "config/config.h"

#include <atomic>
#include <mutex>

namespace agent::config {
namespace {

// Keeps the current snapshot in one atomic shared pointer. Writers also hold a mutex, so no
// Publish can slip between the load and the store of an Update and be lost.
std::atomic<ConfigPtr>& Current() {
  static std::atomic<ConfigPtr> current{std::make_shared<const GlobalConfig>()};
  return current;
}

std::mutex& UpdateMu() {
  static std::mutex mu;  // serialises read-modify-publish; readers never take it
  return mu;
}

}  // namespace

ConfigPtr Get() { return Current().load(std::memory_order_acquire); }

void Publish(ConfigPtr cfg) {
  std::lock_guard lock(UpdateMu());
  Current().store(std::move(cfg), std::memory_order_release);
}

void Update(const std::function<void(GlobalConfig&)>& edit) {
  std::lock_guard lock(UpdateMu());
  auto next = std::make_shared<GlobalConfig>(*Current().load(std::memory_order_acquire));
  // Runs with the mutex held, so edit must not call Publish or Update.
  edit(*next);
  Current().store(std::move(next), std::memory_order_release);
}

}  // namespace agent::config
