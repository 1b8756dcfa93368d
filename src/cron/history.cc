// History refreshers.
#include "cron/history.h"

#include <algorithm>

#include "base/duration.h"
#include "config/config.h"

namespace agent::cron {

namespace {

// A setting's value in seconds; one below 1 is replaced by fallback, in the configuration too.
int64_t periodSetting(int64_t (*read)(const config::GlobalConfig&),
                      void (*write)(config::GlobalConfig&, int64_t), int64_t fallback) {
  const int64_t period = read(*config::Get());
  if (period >= 1) return period;
  config::Update([&](config::GlobalConfig& c) {
    if (read(c) < 1) write(c, fallback);
  });
  return fallback;
}

// A refresher: refresh on pool (null: on the loop) at once, then pause() after each ends.
std::unique_ptr<base::Periodic> refresher(base::Loop& loop, base::Executor* pool,
                                          std::function<base::Clock::Duration()> pause,
                                          base::Periodic::Job refresh) {
  base::Periodic::Options options;
  options.afterEnd = true;
  options.first = {};
  options.pause = std::move(pause);
  return std::make_unique<base::Periodic>(loop, pool, options, std::move(refresh));
}

}  // namespace

Histories InitDataHistory(CollectorState& state, base::Loop& loop, base::Executor& pool) {
  base::Clock& clock = loop.clock();
  // The interface and the CPU and disk counters are kernel files that never wait: those two
  // refresh on the loop itself; the process readers on the pool.
  std::vector<std::unique_ptr<base::Periodic>> out;
  out.push_back(refresher(
      loop, nullptr,
      [] {
        return base::Seconds(
            periodSetting([](const config::GlobalConfig& c) { return c.Interval.Net; },
                          [](config::GlobalConfig& c, int64_t v) { c.Interval.Net = v; }, 60));
      },
      [&state, &clock](std::stop_token) {
        // Errors are logged by the refresher; the interfaces keep their previous pairs.
        (void)funcs::UpdateIfStats(state.net, state.root, config::Get()->Collector.IfacePrefix,
                                   clock);
      }));
  out.push_back(refresher(
      loop, &pool,
      [] {
        return base::Seconds(
            periodSetting([](const config::GlobalConfig& c) { return c.Interval.Agent; },
                          [](config::GlobalConfig& c, int64_t v) { c.Interval.Agent = v; }, 10));
      },
      [&state, &clock](std::stop_token st) {
        funcs::UpdateProcessStat(state.processCpu, state.reader, clock, state.ownPid, state.updater,
                                 st);
      }));
  out.push_back(refresher(
      loop, &pool,
      [] {
        const int64_t period =
            periodSetting([](const config::GlobalConfig& c) { return c.Transfer.Interval; },
                          [](config::GlobalConfig& c, int64_t v) { c.Transfer.Interval = v; }, 60);
        // Half the period, but at least a second: with a period of 1 the half would be 0 and the
        // refresher would read the process table without pause.
        return base::Seconds(std::max<int64_t>(1, period / 2));
      },
      [&state, &clock](std::stop_token st) {
        funcs::UpdateCommonProcessStat(state.processCpu, state.reader, clock,
                                       *state.watch.MonitorProcesses(), st);
      }));
  out.push_back(refresher(
      loop, nullptr, [] { return std::chrono::seconds(1); },
      [&state, &clock](std::stop_token) {
        // Errors are logged by the readers; the previous readings stay until the next second.
        (void)funcs::UpdateCpuStat(state.cpu, state.root);
        (void)funcs::UpdateDiskStats(state.disk, state.root, state.kernelRelease, clock);
      }));
  return Histories{std::move(out), std::make_unique<klog::LoopWatcher>(
                                       loop, pool, config::Get()->Log.LogDir, state.kernelLog)};
}

}  // namespace agent::cron
