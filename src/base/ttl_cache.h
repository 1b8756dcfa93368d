// A small time-to-live map: each entry lives for a fixed period after its last change; expired
// entries read as absent and are purged on a longer period. Ages run on the monotonic reading of
// a Clock, so a wall clock that is set back or forward changes no lifetime.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"

namespace agent::base {

template <typename K, typename V>
class TtlCache {
 public:
  using Duration = std::chrono::nanoseconds;
  TtlCache(Clock& clock, Duration lifetime, Duration purgeEvery)
      : clock_(clock), lifetime_(lifetime), purgeEvery_(purgeEvery), lastPurge_(clock.Steady()) {}

  // Stores v under k; the entry's lifetime starts again. Thread-safe.
  void Set(const K& k, V v) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Steady();
    maybePurge(now);
    entries_[k] = Entry{std::move(v), now + lifetime_};
  }
  // The value of k, or nothing when absent or expired. Thread-safe.
  std::optional<V> Get(const K& k) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Steady();
    maybePurge(now);
    auto it = entries_.find(k);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }
  // Runs fn(const V* value) under the cache's lock, with the value of k (nullptr when absent or
  // expired), so that a decision on the value and what follows from it happen before any Set of
  // k. fn must not call back into the cache. Returns what fn returns. Thread-safe.
  template <typename F>
  auto With(const K& k, F&& fn) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Steady();
    maybePurge(now);
    auto it = entries_.find(k);
    const V* v = it == entries_.end() || it->second.expires <= now ? nullptr : &it->second.value;
    return fn(v);
  }
  // Number of stored entries, expired ones not yet purged included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    Clock::SteadyPoint expires;
  };
  void maybePurge(Clock::SteadyPoint now) {
    if (now - lastPurge_ < purgeEvery_) return;
    lastPurge_ = now;
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  }

  Clock& clock_;
  const Duration lifetime_, purgeEvery_;
  mutable std::mutex mu_;  // guards entries_ and lastPurge_
  std::unordered_map<K, Entry> entries_;
  Clock::SteadyPoint lastPurge_;
};

}  // namespace agent::base
