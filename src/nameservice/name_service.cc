// Name-service start-up and its periodic reload task.
#include "nameservice/name_service.h"

#include <string>

namespace agent::nameservice {

nameservice::NameTable BuildNameTable(const config::GlobalConfig& cfg) {
  nameservice::NameTable table;
  table[nameservice::kHeartbeatNs] = cfg.Heartbeat.Ns;
  table[nameservice::kTransferNs] = cfg.Transfer.Ns;
  if (!cfg.Transfer.Gray.empty()) table[nameservice::kTransferGray] = cfg.Transfer.Gray;
  return table;
}

void InitNameService(const NameServiceEnv& env) {
  nameservice::NameContainer& names = env.names ? *env.names : nameservice::Names();
  base::TaskGroup& tasks = env.tasks ? *env.tasks : base::ProcessTasks();
  base::Clock& clock = env.clock ? *env.clock : base::SystemClock();
  const config::ConfigPtr cfg = config::Get();
  // The paths are fixed at start; only the ensemble follows a reloaded configuration.
  const nameservice::NameTable table = BuildNameTable(*cfg);
  nameservice::updateNames(cfg->Zk, table, names);
  tasks.Start("ns-refresh",
              [names = &names, clock = &clock, table, period = env.period](std::stop_token st) {
                while (clock->SleepFor(period, st))
                  nameservice::updateListNames(config::Get()->Zk, table, *names);
              });
}

}  // namespace agent::nameservice
