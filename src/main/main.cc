// The agent's entry point: the start-up steps in their fixed order, one call per step. Steps of
// components that are not wired in yet keep their number so they can be inserted in place.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/load.h"
#include "cron/collect.h"
#include "cron/history.h"
#include "cron/queue_sink.h"
#include "define/clock.h"
#include "define/gauges.h"
#include "define/tasks.h"
#include "define/version.h"
#include "grpc/conn_cache.h"
#include "http/upload_client.h"
#include "log/log.h"
#include "log/plain.h"
#include "main/flags.h"
#include "main/startup.h"
#include "ns/name_service.h"

int main(int argc, char** argv) {
  namespace am = agent::main;
  namespace config = agent::config;

  // The local gauges exist before start-up, registered in their table order.
  if (auto registered = agent::define::RegisterAgentGauges(); !registered.ok()) {
    PFATAL("[main] register gauges failed:", registered.message());
  }
  // 1. The plain standard-error logger already prefixes date, time and source location.
  // 2. Compile the address pattern.
  am::compileAddrPattern();
  // 3. Parse the command line; -c defaults to etc/cfg.json beside the binary's directory.
  const std::string program = argc > 0 ? argv[0] : "agent";
  const std::string defaultConfig = am::DefaultConfigPath(program);
  const am::FlagResult parsed = am::ParseFlags(
      std::vector<std::string>(argv + std::min(argc, 1), argv + argc), defaultConfig, program);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitStatus;
  }
  const am::Flags& flags = parsed.flags;
  // 4. -v prints the version and wins over every other flag.
  if (flags.version) {
    std::printf("%s\n", agent::define::kVersion);
    return 0;
  }
  // 5. -u: quiet load, post -d to the agent running on this host, end with the outcome.
  if (flags.upload) {
    config::LoadConfig(flags.config, false);
    const int status =
        agent::http::PostUpdate(flags.data, config::Get()->Http.ListenPort, std::cout);
    std::cout.flush();
    return status;
  }
  // Termination signals are for stop() alone: block them before any thread is started.
  am::blockStopSignals();
  // 6. Load the configuration; every failure ends the process with status 1.
  config::LoadConfig(flags.config, true);
  // 7-8. Framework logger from the log block, confirmed by its prefix.
  am::initLogger(*config::Get(), agent::define::SystemClock());
  // 9. Name service: heartbeatns, transferns (and transfergray) loaded, watches and reload started.
  agent::ns::InitNameService();
  // 10. Resolve the host address when ip is not configured (and once more 600 s later).
  am::resolveHostAddress();
  // 11. The transfer and heartbeat connection caches, empty.
  agent::grpc::CreateCaches();
  // 12. Their expiry tasks: transferns for the transfer cache, heartbeatns for the other.
  agent::grpc::StartExpiryTasks(agent::define::ProcessTasks());
  // 15. The send queue with its consumer and batch timer; the spool takes what is not delivered.
  auto& tasks = agent::define::ProcessTasks();
  const auto delivery = config::Get();
  auto* spool = new agent::cache::Spool();
  auto* queue = new agent::cache::ReceiveData(delivery->Package.QueueLen, *spool);
  agent::cache::ReceiveDataCache() = queue;
  queue->StoreMetricValue(delivery->Package.QueueLen, tasks);
  queue->PackageDataTimer(delivery->Package.Frequency, tasks);
  // 16. The collection groups.
  agent::cron::Mappers() = agent::cron::BuildMappers(*delivery);
  // 17. The history refreshers.
  agent::cron::InitDataHistory(tasks);
  // 18. One spool resender per spool directory.
  spool->FillPointTimmer(delivery->Resender.DataDir, false, tasks);
  if (!delivery->Transfer.Gray.empty()) {
    spool->FillPointTimmer(delivery->Resender.DataDirGray, true, tasks);
  }
  // 21. One task per collection group (none when transfer.enabled is false).
  agent::cron::Collect(agent::cron::Mappers(), *new agent::cron::QueueSink(*queue), tasks);
  // 24. The proxy settings the HTTP clients honour.
  am::printProxies(std::cout);
  // 25. Start-up done.
  std::cout << "[main] start agent success" << std::endl;
  agent::log::INFO("[main] start agent success");
  // 26. From here standard error goes to fatal.log.
  am::catchFatalInfo(config::Get()->Log.LogDir);
  // 27. Wait for SIGINT, SIGTERM or SIGQUIT; then end at once without stopping any task.
  if (am::stop()) {
    PLOG("[main] stopping agent ok");
    agent::log::Flush();
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
