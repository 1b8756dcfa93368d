// Name-service start-up: loads the service names from ZooKeeper with watches and keeps them
// fresh with a periodic reload that follows the current configuration's ensemble.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/tasks.h"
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
  base::TaskGroup* tasks = nullptr;             // default: base::ProcessTasks()
  base::Clock* clock = nullptr;                 // default: base::SystemClock()
  std::chrono::nanoseconds period = kRefreshPeriod;
};

// Builds the table from the current configuration, loads every name with watches before
// returning (failures are logged, start-up goes on), then starts the task that every period
// reloads the same table without watches from the ensemble named by the then current zk.
void InitNameService(const NameServiceEnv& env = {});

}  // namespace agent::nameservice
