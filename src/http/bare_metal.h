// The relay for the small guest hosts (mini hosts) of a bare-metal host: a listener on the
// internal address that forwards their samples, alive signals and requests for watched
// processes, ports and kernel-log rules upstream under names derived from the agent's ip.
#pragma once

#include <httplib.h>

#include <string>

#include "base/status.h"

namespace agent::http {

// The internal address the mini hosts post to. Tests use a loopback address instead.
inline constexpr char kBareMetalHost[] = "192.168.101.1";
// How long a kept-alive connection of a mini host may stay idle.
inline constexpr time_t kBareMetalIdleSeconds = 600;

// Registers "/host", "/upload", "/heartbeat", "/process" and "/klog", in that order.
void router4BareMetal(httplib::Server& server);

// Serves the relay on host:port until serving ends (at once when the address cannot be bound);
// then logs "[http][startHttp4BareMetal] http server listen <addr> failed, err: <error>" at
// ERROR and returns the error.
base::Status startHttp4BareMetal(const std::string& host, int64_t port);

// The handlers, each answering a coded JSON object. Thread-safe.
void Upload4MiniHost(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
void Heartbeat4MiniHost(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader);
void ProcessCollectTask4MiniHost(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader);
void KLogConfMiniHost(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);

}  // namespace agent::http
