// The relay for the small guest hosts (mini hosts) of a bare-metal host: a listener on the
// internal address that forwards their samples, alive signals and requests for watched
// processes, ports and kernel-log rules upstream under names derived from the agent's ip.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"
#include "http/message.h"
#include "http/router.h"

namespace agent::http {

// The internal address the mini hosts post to. Tests use a loopback address instead.
inline constexpr char kBareMetalHost[] = "192.168.101.1";
// How long a kept-alive connection of a mini host may stay idle.
inline constexpr std::chrono::seconds kBareMetalIdle{600};

// Registers "/host", "/upload", "/heartbeat", "/process" and "/klog", in that order.
void router4BareMetal(Router& r);

class ServerLoop;
// Binds the relay on host:port and serves it on loop (idle time kBareMetalIdle). When the
// address cannot be bound, logs "[http][startHttp4BareMetal] http server listen <addr> failed,
// err: <error>" at ERROR and returns the error.
base::Status startHttp4BareMetal(ServerLoop& loop, const std::string& host, int64_t port);

// The handlers, each answering a coded JSON object. Thread-safe.
void Upload4MiniHost(const Request& req, Response& res);
void Heartbeat4MiniHost(const Request& req, Response& res);
void ProcessCollectTask4MiniHost(const Request& req, Response& res);
void KLogConfMiniHost(const Request& req, Response& res);

}  // namespace agent::http
