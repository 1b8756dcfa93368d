// The event engine on a base::Loop: Run posts, RunAfter sets a timer, Cancel takes the alarm out
// of the table before its timer can claim it.
#include "grpc/loop_engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace agent::grpc {

namespace gee = grpc_event_engine::experimental;

struct LoopEngine::Alarms {
  std::mutex mu;  // guards the two below
  uint64_t nextKey = 1;
  // key -> the loop's timer; an alarm leaves when it runs or is cancelled, whichever comes first.
  std::unordered_map<uint64_t, base::Loop::TimerId> timers;
};

namespace {

// An AnyInvocable moves only; the loop keeps copyable work.
template <typename F>
base::Loop::Fn copyable(F fn) {
  auto held = std::make_shared<F>(std::move(fn));
  return [held] { (*held)(); };
}

// Name lookups go through the older layer in this version; a lookup asked here fails at once.
class NoLookups final : public gee::EventEngine::DNSResolver {
 public:
  explicit NoLookups(base::Loop& loop) : loop_(loop) {}
  LookupTaskHandle LookupHostname(LookupHostnameCallback done, absl::string_view, absl::string_view,
                                  gee::EventEngine::Duration) override {
    fail(std::move(done));
    return {};
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback done, absl::string_view,
                             gee::EventEngine::Duration) override {
    fail(std::move(done));
    return {};
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback done, absl::string_view,
                             gee::EventEngine::Duration) override {
    fail(std::move(done));
    return {};
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  void fail(Callback done) {
    loop_.Post(copyable([done = std::move(done)]() mutable {
      done(absl::UnimplementedError("name lookups are not served by this event engine"));
    }));
  }
  base::Loop& loop_;
};

}  // namespace

LoopEngine::LoopEngine(base::Loop& loop) : loop_(loop), alarms_(std::make_shared<Alarms>()) {}

LoopEngine::~LoopEngine() {
  std::lock_guard lock(alarms_->mu);
  for (const auto& [key, timer] : alarms_->timers) loop_.Cancel(timer);
  alarms_->timers.clear();
}

std::unique_ptr<gee::EventEngine::DNSResolver> LoopEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions&) {
  return std::make_unique<NoLookups>(loop_);
}

absl::StatusOr<std::unique_ptr<gee::EventEngine::Listener>> LoopEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const gee::EndpointConfig&,
    std::unique_ptr<gee::MemoryAllocatorFactory>) {
  return absl::UnimplementedError("listeners are not served by this event engine");
}

gee::EventEngine::ConnectionHandle LoopEngine::Connect(OnConnectCallback onConnect,
                                                       const ResolvedAddress&,
                                                       const gee::EndpointConfig&,
                                                       gee::MemoryAllocator, Duration) {
  loop_.Post(copyable([done = std::move(onConnect)]() mutable {
    done(absl::UnimplementedError("connections are not served by this event engine"));
  }));
  return {};
}

void LoopEngine::Run(Closure* closure) {
  loop_.Post([closure] { closure->Run(); });
}

void LoopEngine::Run(absl::AnyInvocable<void()> closure) {
  loop_.Post(copyable(std::move(closure)));
}

gee::EventEngine::TaskHandle LoopEngine::RunAfter(Duration when, Closure* closure) {
  return schedule(when, [closure] { closure->Run(); });
}

gee::EventEngine::TaskHandle LoopEngine::RunAfter(Duration when,
                                                  absl::AnyInvocable<void()> closure) {
  return schedule(when, copyable(std::move(closure)));
}

gee::EventEngine::TaskHandle LoopEngine::schedule(Duration when, base::Loop::Fn fn) {
  std::lock_guard lock(alarms_->mu);
  uint64_t key = alarms_->nextKey++;
  auto due = std::chrono::duration_cast<base::Clock::Duration>(std::max(when, Duration::zero()));
  // Set under the lock: the timer cannot claim its key before the key is in the table.
  base::Loop::TimerId timer =
      loop_.After(due, [weak = std::weak_ptr<Alarms>(alarms_), key, fn = std::move(fn)] {
        auto alarms = weak.lock();
        if (!alarms) return;
        {
          std::lock_guard lock(alarms->mu);
          if (alarms->timers.erase(key) == 0) return;  // cancelled
        }
        fn();
      });
  alarms_->timers.emplace(key, timer);
  return TaskHandle{{static_cast<intptr_t>(key), 0}};
}

bool LoopEngine::Cancel(TaskHandle handle) {
  base::Loop::TimerId timer;
  {
    std::lock_guard lock(alarms_->mu);
    auto it = alarms_->timers.find(static_cast<uint64_t>(handle.keys[0]));
    if (it == alarms_->timers.end()) return false;
    timer = it->second;
    alarms_->timers.erase(it);
  }
  loop_.Cancel(timer);
  return true;
}

size_t LoopEngine::Pending() const {
  std::lock_guard lock(alarms_->mu);
  return alarms_->timers.size();
}

void UseLoopEngine(base::Loop& loop) {
  gee::SetEventEngineFactory([&loop] { return std::make_unique<LoopEngine>(loop); });
}

}  // namespace agent::grpc
