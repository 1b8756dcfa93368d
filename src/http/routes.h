// The API's routes, shared by the host and the loopback listener: the route list, the two debug
// setters, configuration, catalogue, version, statistics, reload, metrics, the cache views and
// the two ingestion routes.
#pragma once

#include <httplib.h>

#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "http/peer.h"
#include "http/stats.h"

namespace agent::http {

// What the routes read besides the configuration and the process-wide registries. The tables
// may be null (the cache views then show them empty). Must outlive the listeners.
struct ApiEnv {
  const funcs::DiskHistory* disk = nullptr;
  const funcs::CpuHistory* cpu = nullptr;
  StatsSources stats;
  PeerFn peer = RemotePeer;  // who is calling; the debug and profiling routes serve loopback only
};

// Registers the routes in their order: "/api", "/debug/transfer", "/debug/zk", "/api/config",
// "/api/collect", "/api/version", "/api/stats", "/api/reload", "/api/metrics", "/api/cache",
// POST "/api/update" and POST "/api/upload".
void router(httplib::Server& server, const ApiEnv& env);

// The "/api" answer: route -> description, in key order.
std::string RouteListJson();
// The "/api/version" answer: commitNo, status, version.
std::string VersionJson();

}  // namespace agent::http
