// The kernel-log keyword rules the heartbeat server supplies: one published list at a time, its
// patterns compiled once when the list is stored, read by the kernel-log watcher and collector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolvik3.pb.h"

namespace re2 {
class RE2;
}

namespace agent::klog {

// One rule: Name is the pattern (RE2 syntax, matched anywhere in a kernel message) and the
// rule's identity; ShortName labels its series.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;

  bool operator==(const KlogConf&) const = default;
};

// A stored rule list with its patterns compiled. Immutable once built; shared by readers.
class KlogRules {
 public:
  explicit KlogRules(std::vector<KlogConf> items);
  ~KlogRules();
  KlogRules(const KlogRules&) = delete;
  KlogRules& operator=(const KlogRules&) = delete;

  const std::vector<KlogConf>& items() const { return items_; }
  // The first rule in list order whose Name matches somewhere in message; null when none does.
  // A rule whose Name does not compile never matches.
  const KlogConf* FirstMatch(std::string_view message) const;
  // Names of the rules that do not compile, with the compiler's reason.
  const std::vector<std::string>& invalid() const { return invalid_; }

 private:
  struct Set;
  std::vector<KlogConf> items_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;  // null where the rule does not compile
  std::unique_ptr<Set> set_;                         // every valid rule in one pass
  std::vector<std::string> invalid_;
};

// KlogConfCache: the current rule list (empty at start) and whether a non-empty list has been
// stored since the rule refresher started. Thread-safe: the list is replaced whole, so a reader
// holds either the old or the new list.
class KlogConfCache {
 public:
  KlogConfCache();
  // The current list; never null.
  std::shared_ptr<const KlogRules> GetItems() const;
  // Stores the rules of response in received order and returns their number. A response
  // without rules logs "[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId:
  // ..." at ERROR, keeps the current list and returns 0.
  size_t UpdateKlogConfCache(const ::tolvik3::KernelLogConfResponse& response);

  // Changes whenever a list is stored: a reader that keeps a list asks again only then.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // KlogConfInited.
  bool Inited() const { return inited_.load(std::memory_order_acquire); }
  void SetInited(bool v) { inited_.store(v, std::memory_order_release); }

 private:
  mutable std::mutex mu_;  // guards items_ (the pointer, not the list)
  std::shared_ptr<const KlogRules> items_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> inited_{false};
};

// KlogConfPointer: the agent's one cache, empty from process start.
KlogConfCache& KlogConfPointer();

}  // namespace agent::klog
