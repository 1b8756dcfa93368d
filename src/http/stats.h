// The statistics page: the agent's counters gathered into eight groups of labelled keys, built
// afresh for each request.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/root.h"
#include "cache/delivery_counters.h"
#include "cron/collect.h"
#include "grpc/conn_cache.h"
#include "plugins/stats.h"

namespace agent::http {

// The label suffix every key carries.
inline constexpr char kStatsLabels[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Where the page reads from: the process-wide counters by default; tests give their own.
// The upstream call counters (grpc/counters.h) and the ingestion counters are process-wide only.
struct StatsSources {
  const cron::CollectCounters* collect = &cron::Counters();
  const cache::DeliveryCounters* delivery = &cache::Counters();
  const plugins::Stats* plugins = &plugins::PluginStats();
  const grpc::GrpcCache* transferCache = &grpc::GGrpcCache();
  const grpc::GrpcCache* hbsCache = &grpc::HbsGrpcCache();
  base::Root root;  // where the agent's own process (/proc/<pid>) is read
  int32_t pid = static_cast<int32_t>(::getpid());
  const base::Clock* clock = &base::SystemClock();
};

// Group name -> key -> the value as JSON text; both levels in ascending key order.
using StatsObject = std::map<std::string, std::map<std::string, std::string>>;

// Rebuilds the statistics object from the current counters (each read when its line is
// filled). Calls are serialised; each gets its own object. A reader of the agent's process
// that fails leaves its key out of "proc".
StatsObject setStatsRuntime(const StatsSources& src);
// The object as one JSON document.
std::string StatsJson(const StatsObject& stats);

}  // namespace agent::http
