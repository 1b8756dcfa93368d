// gRPC's event engine on the agent's own loop: the library's deferred work and alarms run as
// posted work and timers of a base::Loop instead of on the library's own pool of threads (one per
// core) and its timer thread. Connections, listeners and name lookups stay with the library's
// older I/O layer, which this version uses for them; asked of this engine they fail.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <cstdint>
#include <memory>

#include "base/loop.h"

namespace agent::grpc {

class LoopEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  explicit LoopEngine(base::Loop& loop);
  ~LoopEngine() override;

  bool IsWorkerThread() override { return false; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override;
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
      const grpc_event_engine::experimental::EndpointConfig&,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) override;
  ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress&,
                           const grpc_event_engine::experimental::EndpointConfig&,
                           grpc_event_engine::experimental::MemoryAllocator, Duration) override;
  bool CancelConnect(ConnectionHandle) override { return false; }

  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

  // Alarms set and neither run nor cancelled yet.
  size_t Pending() const;

 private:
  struct Alarms;
  TaskHandle schedule(Duration when, base::Loop::Fn fn);

  base::Loop& loop_;
  // Shared with the loop's timers, so one that fires as the engine goes finds its table.
  std::shared_ptr<Alarms> alarms_;
};

// Makes every event engine gRPC creates from now on a LoopEngine on loop. Call before the first
// channel or server is made.
void UseLoopEngine(base::Loop& loop);

}  // namespace agent::grpc
