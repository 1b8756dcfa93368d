// Synchronisation with the heartbeat server.
#include "cron/plugin_sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/own_files.h"
#include "config/config.h"
#include "log/log.h"
#include "plugins/download.h"
#include "plugins/script_files.h"

namespace agent::cron {
namespace {

// The names in dir (without "." and ".."), or an error when it cannot be listed.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return base::Status::Error("open " + dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Creates a missing plugin directory (mode 0755, like its missing parents), so that a fresh host
// gets its plugins. A failure shows in the listing that follows.
void ensureDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) || ec) return;
  (void)base::MakeOwnDirs(dir);
}

// Removes every entry of dir that no item names.
void removeUnnamed(const ::tolvik3::MonitorItemsResponse& answer, const std::string& dir,
                   const std::vector<std::string>& names) {
  for (const auto& name : names) {
    bool named = false;
    for (const auto& item : answer.monitoritems()) {
      if (item.scriptname().find(name) != std::string::npos) {
        named = true;
        break;
      }
    }
    // A script being fetched sits under a temporary name until it has been checked.
    if (named || plugins::DownloadInProgress(name)) continue;
    // Entry names come from the directory itself: the path never leaves it.
    const std::string path = dir + name;
    if (std::remove(path.c_str()) == 0) {
      std::printf("[cron][syncMinePlugins] Succeed to delete file: %s\n", name.c_str());
    } else {
      std::printf("[cron][syncMinePlugins] Fail to delete file: %s\n", name.c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

void StoreWatchLists(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch) {
  std::vector<funcs::MonitorProcess> processes;
  processes.reserve(static_cast<size_t>(answer.monitorprocesses_size()));
  for (const auto& p : answer.monitorprocesses()) {
    processes.push_back({p.processname(), p.processtype()});
  }
  watch.Replace(std::move(processes), {answer.monitorports().begin(), answer.monitorports().end()});
}

base::Status SyncPlugins(const ::tolvik3::MonitorItemsResponse& answer, funcs::WatchLists& watch,
                         plugins::PluginSet& running) {
  StoreWatchLists(answer, watch);
  const std::string configured = config::Get()->Plugin.Dir;
  const std::string dir = plugins::PluginDir(configured);
  ensureDir(dir);
  auto names = listDir(dir);
  if (!names.ok()) {
    std::printf("[cron][syncMinePlugins] Read dir error: %s\n", configured.c_str());
    std::fflush(stdout);
    return names.status();
  }
  if (base::Status shared = base::CheckNotSharedDir(dir); !shared.ok()) {
    // Plugin runs refuse the directory too; this is the one line that says so each period.
    log::ERROR("[cron][syncMinePlugins] refused plugin dir:", shared.message());
    return shared;
  }
  removeUnnamed(answer, dir, names.value());
  if (answer.monitoritems_size() == 0) {
    log::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    running.ClearAllPlugins();
    return base::Status::Ok();
  }
  plugins::ItemTable fresh;
  std::vector<std::string> order;  // new plugins start in the answer's order, up to the cap
  for (const auto& item : answer.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
    if (!fresh.contains(item.scriptmd5())) order.push_back(item.scriptmd5());
    fresh[item.scriptmd5()] = item;
  }
  running.DelNoUsePlugins(fresh);
  running.AddNewPlugins(fresh, order);
  return base::Status::Ok();
}

void PluginsToGauges(const plugins::Stats& stats, metrics::GaugeSet& gauges) {
  const auto set = [](metrics::GaugeVec& vec, const plugins::StatTable& table) {
    for (const auto& [script, v] : table) {
      vec.WithLabels({"plugin=" + script}).Set(static_cast<double>(v));
    }
  };
  set(gauges.plugin_current_latency, stats.GetCurrentLatencyMap());
  set(gauges.plugin_max_latency, stats.GetMaxLatencyMap());
  set(gauges.plugin_fail_num, stats.GetFailedNumMap());
}

PluginSyncTasks SyncMinePlugins(funcs::WatchLists& watch, plugins::PluginSet& running,
                                const plugins::Stats& stats, metrics::GaugeSet& gauges,
                                base::Loop& loop, base::Executor& pool, MineItems mine) {
  const int64_t configured = config::Get()->Heartbeat.Interval;
  const auto period = base::PeriodSeconds(configured, 60);
  PluginSyncTasks tasks;
  base::Periodic::Options sync;
  sync.period = period;
  sync.first = period;
  sync.afterEnd = true;
  tasks.sync = std::make_unique<base::Periodic>(
      loop, &pool, sync, [&watch, &running, mine = std::move(mine)](std::stop_token) {
        auto answer = mine(config::Get()->Ip);
        if (!answer.ok()) return;
        (void)SyncPlugins(answer.value(), watch, running);
      });
  base::Periodic::Options gauge;
  gauge.period = period;
  gauge.afterEnd = true;
  // Reads and sets counters in memory only: on the loop.
  tasks.gauges = std::make_unique<base::Periodic>(
      loop, nullptr, gauge, [&stats, &gauges](std::stop_token) { PluginsToGauges(stats, gauges); });
  return tasks;
}

}  // namespace agent::cron
