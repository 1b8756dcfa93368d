// A small time-to-live map: each entry lives for a fixed period after its last change; expired
// entries read as absent and are purged on a longer period. Times come from a define::Clock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "define/clock.h"

namespace agent::cache {

template <typename K, typename V>
class TtlCache {
 public:
  using Duration = std::chrono::nanoseconds;
  TtlCache(define::Clock& clock, Duration lifetime, Duration purgeEvery)
      : clock_(clock), lifetime_(lifetime), purgeEvery_(purgeEvery), lastPurge_(clock.Now()) {}

  // Stores v under k; the entry's lifetime starts again. Thread-safe.
  void Set(const K& k, V v) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    maybePurge(now);
    entries_[k] = Entry{std::move(v), now + lifetime_};
  }
  // The value of k, or nothing when absent or expired. Thread-safe.
  std::optional<V> Get(const K& k) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    maybePurge(now);
    auto it = entries_.find(k);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }
  // Number of stored entries, expired ones not yet purged included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    define::Clock::TimePoint expires;
  };
  void maybePurge(define::Clock::TimePoint now) {
    if (now - lastPurge_ < purgeEvery_) return;
    lastPurge_ = now;
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  }

  define::Clock& clock_;
  const Duration lifetime_, purgeEvery_;
  mutable std::mutex mu_;  // guards entries_ and lastPurge_
  std::unordered_map<K, Entry> entries_;
  define::Clock::TimePoint lastPurge_;
};

}  // namespace agent::cache
