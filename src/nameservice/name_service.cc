// Name-service start-up and its periodic reload task.
#include "nameservice/name_service.h"

#include <string>

namespace agent::nameservice {

// Turns the configuration into a table of names and paths, loads it once with watches in the
// calling thread, and then hands back a periodic task that loads the same table without them.
nameservice::NameTable BuildNameTable(const config::GlobalConfig& cfg) {
  nameservice::NameTable table;
  table[nameservice::kHeartbeatNs] = cfg.Heartbeat.Ns;
  table[nameservice::kTransferNs] = cfg.Transfer.Ns;
  if (!cfg.Transfer.Gray.empty()) table[nameservice::kTransferGray] = cfg.Transfer.Gray;
  return table;
}

std::unique_ptr<base::Periodic> InitNameService(base::Loop& loop, base::Executor& pool,
                                                const NameServiceEnv& env) {
  nameservice::NameContainer& names = env.names ? *env.names : nameservice::Names();
  const config::ConfigPtr cfg = config::Get();
  // The paths are fixed at start; only the ensemble follows a reloaded configuration.
  const nameservice::NameTable table = BuildNameTable(*cfg);
  nameservice::updateNames(cfg->Zk, table, names, loop, pool);
  // The first run waits a full period because updateNames has just loaded everything. The task
  // carries its own copy of table, which is a local here, but only a pointer to the container.
  return std::make_unique<base::Periodic>(
      loop, &pool,
      base::Periodic::Options{.period = env.period, .first = env.period, .afterEnd = true},
      [names = &names, table](std::stop_token) {
        nameservice::updateListNames(config::Get()->Zk, table, *names);
      });
}

}  // namespace agent::nameservice
