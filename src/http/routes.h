// The API's routes, shared by the host and the loopback listener: the route list, the two debug
// setters, configuration, catalogue, version, statistics, reload, metrics, the cache views and
// the two ingestion routes.
#pragma once

#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "http/peer.h"
#include "http/router.h"
#include "http/stats.h"

namespace agent::http {

// What the routes read besides the configuration and the process-wide registries. The tables
// may be null (the cache views then show them empty). Must outlive the listeners.
struct ApiEnv {
  const funcs::DiskHistory* disk = nullptr;
  const funcs::CpuHistory* cpu = nullptr;
  StatsSources stats;
  // Who may call what: the settings and profiling routes answer root on this host only, the
  // ingestion routes programs on this host and http.allow.
  CallerRules callers = HostCallerRules();
};

// Registers the routes in their order: "/api", "/debug/transfer", "/debug/zk", "/api/config",
// "/api/collect", "/api/version", "/api/stats", "/api/reload", "/api/metrics", "/api/cache",
// POST "/api/update" and POST "/api/upload". env must outlive the router.
void router(Router& r, const ApiEnv& env);

// The answer of a route that the caller may not use.
void Forbidden(Response& res);

// The "/api" answer: route -> description, in key order.
std::string RouteListJson();
// The "/api/version" answer: commitNo, status, version.
std::string VersionJson();

}  // namespace agent::http
