// The agent's entry point: the start-up story, one named call per step, in the fixed order.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process_loop.h"
#include "base/tasks.h"
#include "base/version.h"
#include "cache/delivery_env.h"
#include "cache/receive_data.h"
#include "cache/spool.h"
#include "cgroup/cgroup.h"
#include "config/config.h"
#include "config/load.h"
#include "cron/clean_log.h"
#include "cron/collect.h"
#include "cron/collector_state.h"
#include "cron/history.h"
#include "cron/mappers.h"
#include "cron/plugin_sync.h"
#include "cron/queue_sink.h"
#include "cron/upstream_jobs.h"
#include "grpc/conn_cache.h"
#include "grpc/heartbeat.h"
#include "grpc/loop_engine.h"
#include "http/server.h"
#include "http/upload_client.h"
#include "klog/rules.h"
#include "klog/watcher.h"
#include "log/log.h"
#include "log/plain.h"
#include "main/flags.h"
#include "main/startup.h"
#include "main/stop_signals.h"
#include "metrics/gauges.h"
#include "nameservice/name_service.h"
#include "plugins/run.h"
#include "plugins/scheduler.h"
#include "plugins/stats.h"
#include "sys/code_pages.h"
#include "sys/meminfo.h"

namespace {

namespace am = agent::main;
namespace config = agent::config;

// The local gauges exist before start-up, registered in their table order.
void registerLocalGauges() {
  if (auto registered = agent::metrics::RegisterAgentGauges(); !registered.ok()) {
    PFATAL("[main] register gauges failed:", registered.message());
  }
}

// -c defaults to etc/cfg.json beside the binary's directory. A bad command line ends here.
am::Flags parseCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "agent";
  const std::string defaultConfig = am::DefaultConfigPath(program);
  const am::FlagResult parsed = am::ParseFlags(
      std::vector<std::string>(argv + std::min(argc, 1), argv + argc), defaultConfig, program);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    std::exit(parsed.exitStatus);
  }
  return parsed.flags;
}

int printVersion() {
  std::printf("%s\n", agent::base::kVersion);
  return 0;
}

// -u: quiet load, post -d to the agent running on this host, end with the outcome.
int uploadOnce(const am::Flags& flags) {
  config::LoadConfig(flags.config, false);
  const int status = agent::http::PostUpdate(flags.data, config::Get()->Http.ListenPort, std::cout);
  std::cout.flush();
  return status;
}

// From here a stop signal ends the agent at once, also while a start-up step is still waiting
// (for an unreachable ZooKeeper, say).
void stopOnSignals() {
  am::InstallStopSignals([](int) {
    PLOG("[main] stopping agent ok");
    agent::log::ExitProcess(0);
  });
}

// Every failure ends the process with status 1.
void loadConfiguration(const std::string& path) { config::LoadConfig(path, true); }

// The framework logger from the log block, confirmed by its prefix.
void startLogger() { am::initLogger(*config::Get(), agent::base::SystemClock()); }

// heartbeatns, transferns (and transfergray) loaded, their watches and the reload started.
void startNameService() {
  // The reload lives until the process ends.
  (void)agent::nameservice::InitNameService(agent::base::ProcessLoop(), agent::base::ProcessPool())
      .release();
}

// Whether cgroup limits will be used (from the limit block and the kernel release, which is also
// recorded for the disk collector).
void decideSelfLimits() { agent::cgroup::SetCGroupSwitch(); }

// The transfer and heartbeat connection caches, empty, with their expiry tasks.
void startConnectionCaches() {
  agent::grpc::CreateCaches();
  // The expiry tasks live until the process ends.
  auto expiry =
      agent::grpc::StartExpiryTasks(agent::base::ProcessLoop(), agent::base::ProcessPool());
  (void)expiry.transfer.release();
  (void)expiry.heartbeat.release();
}

// The kernel-log rules, asked for at once and then every 300 seconds.
void startKernelLogRules() {
  // The refresh lives until the process ends.
  (void)agent::cron::UpdateKlogConf(
      agent::klog::KlogConfPointer(), agent::base::ProcessLoop(), agent::base::ProcessPool(),
      [](const std::string& ip) { return agent::grpc::MineKernelLogKeywords(ip); })
      .release();
}

// The send queue with its batch timer; sends run on the pool and the spool takes what is not
// delivered.
agent::cache::ReceiveData& startSendQueue(agent::cache::Spool& spool) {
  if (auto warning =
          agent::cache::PauseUnitWarning(std::getenv(agent::cache::kPauseUnitVariable))) {
    agent::log::WARN(*warning);
  }
  const auto cfg = config::Get();
  auto* queue =
      new agent::cache::ReceiveData(cfg->Package.QueueLen, spool, agent::base::ProcessPool());
  agent::cache::ReceiveDataCache() = queue;
  queue->StoreMetricValue(agent::base::ProcessLoop());
  queue->PackageDataTimer(cfg->Package.Frequency, agent::base::ProcessLoop());
  return *queue;
}

// The collection groups, with the readings their collectors keep between passes.
const std::vector<agent::cron::FuncsAndInterval>& buildCollectionGroups(
    agent::cron::CollectorState& state) {
  return *new std::vector(agent::cron::BuildMappers(*config::Get(), state));
}

// What the heartbeat server assigns to this host (processes, ports and plugins),
// fetched periodically, and the plugins' statistics copied into the gauges.
void syncWithHeartbeatServer(agent::funcs::WatchLists& watch) {
  auto& loop = agent::base::ProcessLoop();
  auto& pool = agent::base::ProcessPool();
  auto& running = *new agent::plugins::PluginSet(
      [&pool](const agent::plugins::Item& item, agent::base::Periodic::Done done) {
        agent::plugins::PluginRunAsync(item, agent::plugins::DefaultRunEnv(), pool,
                                       std::move(done));
      },
      loop, pool);
  // Kept until the process ends, like the plugins.
  new agent::cron::PluginSyncTasks(agent::cron::SyncMinePlugins(
      watch, running, agent::plugins::PluginStats(), agent::metrics::AgentGauges(), loop, pool,
      [](const std::string& ip) { return agent::grpc::MinePlugins(ip); }));
}

// The kernel-log watcher's source, chosen once: /var/log/messages where it exists, else the
// kernel's record device (a file that appears later is taken by the next start), unless a test
// names another.
void chooseKernelLogSource(agent::cron::CollectorState& state) {
  const auto chosen =
      agent::klog::ChooseSource(state.root, [](const char* name) { return std::getenv(name); });
  const bool records = chosen.kind == agent::klog::SourceKind::kKernelRecords;
  if (chosen.fromTestVariable) {
    agent::log::WARN(
        "[main] kernel log read from", chosen.path, "as set by",
        records ? agent::klog::kKmsgPathVariable : agent::klog::kKernelLogPathVariable);
  }
  agent::log::INFO("[main] kernel log source:", records ? "kernel records" : "system log file",
                   chosen.path);
  state.kernelLog.kind = chosen.kind;
  state.kernelLog.path = chosen.path;
}

// The history task that refreshes those readings, and the kernel-log watcher.
void startHistories(agent::cron::CollectorState& state) {
  new auto(
      agent::cron::InitDataHistory(state, agent::base::ProcessLoop(), agent::base::ProcessPool()));
}

// The version report (until it is accepted), the alive signal and the log cleaner.
void startUpstreamJobs() {
  auto& loop = agent::base::ProcessLoop();
  auto& pool = agent::base::ProcessPool();
  // The jobs live until the process ends.
  (void)agent::cron::ReportVersion(loop, pool, [](const std::string& ip, const std::string& v) {
    return agent::grpc::ReportVersion(ip, v);
  }).release();
  (void)agent::cron::UpdateHeartbeatAlive(loop, pool, [](int64_t count, const std::string& ip) {
    return agent::grpc::MineHeartbeatAlive(count, ip);
  }).release();
  (void)agent::cron::CleanLog(loop, pool).release();
}

// The HTTP API (the two listeners and the bare-metal relay on the process loop), serving the
// collectors' tables on its cache route; started after every other task.
void startHttp(const agent::cron::CollectorState& state) {
  auto* env = new agent::http::ApiEnv();
  env->disk = &state.disk;
  env->cpu = &state.cpu;
  agent::http::StartHttp(*env, agent::base::ProcessIo());
}

// One resender per spool directory: the gray one only with a gray transfer service.
void startResenders(agent::cache::Spool& spool) {
  const auto cfg = config::Get();
  auto& loop = agent::base::ProcessLoop();
  auto& pool = agent::base::ProcessPool();
  (new agent::cache::Resender(spool, cfg->Resender.DataDir, agent::cache::Path::kPlain))
      ->FillPointTimer(loop, pool);
  if (!cfg->Transfer.Gray.empty()) {
    (new agent::cache::Resender(spool, cfg->Resender.DataDirGray, agent::cache::Path::kGray))
        ->FillPointTimer(loop, pool);
  }
}

// One periodic task per collection group (none when transfer.enabled is false).
void startCollection(const std::vector<agent::cron::FuncsAndInterval>& groups,
                     agent::cache::ReceiveData& queue) {
  // The tasks live as long as the process.
  new auto(agent::cron::Collect(groups, *new agent::cron::QueueSink(queue),
                                agent::base::ProcessLoop(), agent::base::ProcessPool()));
}

// The agent's own cgroup limits and priority, from the host's total memory (0 when unreadable).
// Groups left by an earlier run are removed first; each of the two steps begins with a pause.
void applySelfLimits() {
  uint64_t totalKb = 0;
  if (auto mem = agent::sys::MemInfo(agent::base::Root()); mem.ok()) {
    totalKb = mem->MemTotal;
  } else {
    agent::log::ERROR("[main] get memory info failed:", mem.error());
  }
  agent::cgroup::DeleteCGroupsMountPoint();
  agent::cgroup::StartCGroup(totalKb);
}

// The code pages only start-up used leave the resident set: once now, and once more when every
// collection group, the heartbeat sync and the first sends have run their first pass (the
// longest default period is a minute, with a random first delay up to one period).
void dropStartupCode() {
  agent::sys::DropResidentCode();
  agent::base::ProcessLoop().After(std::chrono::minutes(3), [] {
    agent::base::ProcessPool().Submit([] { agent::sys::DropResidentCode(); });
  });
}

// The proxy settings the HTTP clients honour, then the success line.
void announceStart() {
  am::printProxies(std::cout);
  std::cout << "[main] start agent success" << std::endl;
  agent::log::INFO("[main] start agent success");
}

// Runs the process loop on the main thread for good. A stop signal (SIGINT, SIGTERM or SIGQUIT)
// ends the agent at once without stopping any task; only the kernel-log position is written first.
[[noreturn]] void runUntilStopped(agent::klog::KernelRecord& kernelRecord) {
  am::StopSignalsOnLoop(agent::base::ProcessIo(), [&kernelRecord](int) {
    kernelRecord.Flush();
    PLOG("[main] stopping agent ok");
    agent::log::ExitProcess(0);
  });
  agent::base::RunProcessLoop();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (request bodies, decoder buffers) are mapped on their own and
  // given back when freed. By default the threshold climbs after each large block is freed, and
  // the heap then keeps tens of megabytes after one large request.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Two heaps for all threads: a dozen mostly idle threads each with an arena of its own kept
  // 0.8 MiB dirty at 1 Hz (0.4 with two), and none of them allocates enough to contend.
  mallopt(M_ARENA_MAX, 2);
  registerLocalGauges();
  const am::Flags flags = parseCommandLine(argc, argv);
  if (flags.version) return printVersion();
  if (flags.upload) return uploadOnce(flags);
  stopOnSignals();

  loadConfiguration(flags.config);
  startLogger();
  agent::base::StartProcessLoop();
  // gRPC's deferred work and alarms on this loop, before the first channel: no pool of the
  // library's own (a thread per core) nor its timer thread.
  agent::grpc::UseLoopEngine(agent::base::ProcessLoop());
  am::raiseDescriptorLimit();
  startNameService();
  am::resolveHostAddress(agent::base::ProcessLoop(), agent::base::ProcessPool());
  startConnectionCaches();
  decideSelfLimits();
  startKernelLogRules();
  auto& spool = *new agent::cache::Spool();
  auto& queue = startSendQueue(spool);
  auto& watch = *new agent::funcs::WatchLists();
  auto& collectorState = *new agent::cron::CollectorState(
      agent::metrics::AgentGauges(), watch, agent::base::Root(), agent::cgroup::ReleaseVersion());
  const auto& groups = buildCollectionGroups(collectorState);
  chooseKernelLogSource(collectorState);
  startHistories(collectorState);
  startResenders(spool);
  syncWithHeartbeatServer(watch);
  startUpstreamJobs();
  startHttp(collectorState);
  startCollection(groups, queue);
  applySelfLimits();
  announceStart();
  am::catchFatalInfo(config::Get()->Log.LogDir);
  dropStartupCode();
  runUntilStopped(collectorState.kernelLog.record);
}
