// Name-service start-up: loads the service names from ZooKeeper with watches and keeps them
// fresh with a periodic reload that follows the current configuration's ensemble.
#pragma once

#include <chrono>
#include <memory>

#include "base/loop.h"
#include "base/periodic.h"
#include "config/config.h"
#include "nameservice/name_container.h"

namespace agent::nameservice {

// Period of the reload task.
inline constexpr std::chrono::seconds kRefreshPeriod{300};

// heartbeatns -> heartbeat.ns, transferns -> transfer.ns, and transfergray -> transfer.gray
// when that is not empty.
nameservice::NameTable BuildNameTable(const config::GlobalConfig& cfg);

// What InitNameService works with; tests replace each with their own.
struct NameServiceEnv {
  nameservice::NameContainer* names = nullptr;  // default: nameservice::Names()
  std::chrono::nanoseconds period = kRefreshPeriod;
};

// Builds the table from the current configuration and loads every name with watches before
// returning, in the calling thread (failures are logged, start-up goes on); the watches reload
// through loop and pool. Returns the reload: one period after the previous one ended, it loads
// the same table without watches, on pool, from the ensemble named by the then current zk.
// loop and pool must outlive the container and the reload.
[[nodiscard]] std::unique_ptr<base::Periodic> InitNameService(base::Loop& loop,
                                                              base::Executor& pool,
                                                              const NameServiceEnv& env = {});

}  // namespace agent::nameservice
