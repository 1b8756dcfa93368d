// History refreshers.
#include "cron/history.h"

#include <algorithm>

#include "base/duration.h"
#include "config/config.h"

namespace agent::cron {

void InitDataHistory(CollectorState& state, base::TaskGroup& tasks, base::Clock& clock) {
  tasks.Start("history-net", [&state, &clock](std::stop_token st) {
    for (;;) {
      // Errors are logged by the refresher; the interfaces keep their previous pairs.
      (void)funcs::UpdateIfStats(state.net, state.root, config::Get()->Collector.IfacePrefix,
                                 clock);
      int64_t period = config::Get()->Interval.Net;
      if (period < 1) {
        config::Update([](config::GlobalConfig& c) {
          if (c.Interval.Net < 1) c.Interval.Net = 60;
        });
        period = 60;
      }
      if (!clock.SleepFor(base::Seconds(period), st)) return;
    }
  });
  tasks.Start("history-self", [&state, &clock](std::stop_token st) {
    for (;;) {
      funcs::UpdateProcessStat(state.processCpu, state.reader, clock, state.ownPid, state.updater,
                               st);
      int64_t period = config::Get()->Interval.Agent;
      if (period < 1) {
        config::Update([](config::GlobalConfig& c) {
          if (c.Interval.Agent < 1) c.Interval.Agent = 10;
        });
        period = 10;
      }
      if (!clock.SleepFor(base::Seconds(period), st)) return;
    }
  });
  tasks.Start("history-procs", [&state, &clock](std::stop_token st) {
    for (;;) {
      funcs::UpdateCommonProcessStat(state.processCpu, state.reader, clock,
                                     *state.watch.MonitorProcesses(), st);
      int64_t period = config::Get()->Transfer.Interval;
      if (period < 1) {
        config::Update([](config::GlobalConfig& c) {
          if (c.Transfer.Interval < 1) c.Transfer.Interval = 60;
        });
        period = 60;
      }
      // Half the period, but at least a second: with a period of 1 the half would be 0 and the
      // refresher would read the process table without pause.
      if (!clock.SleepFor(base::Seconds(std::max<int64_t>(1, period / 2)), st)) return;
    }
  });
  // The kernel-log follower, and the writer of its position: at most once a second while it
  // moves (asleep while the log is quiet), and once more when stopped.
  tasks.Start("klog-watch",
              [&state, &clock, logDir = config::Get()->Log.LogDir](std::stop_token st) {
                sys::CollectKernelLog(logDir, state.kernelLog, clock, st);
              });
  tasks.Start("klog-record", [&state, &clock](std::stop_token st) {
    while (state.kernelLog.record.WaitPending(st) && clock.SleepFor(std::chrono::seconds(1), st)) {
      state.kernelLog.record.Flush();
    }
    state.kernelLog.record.Flush();
  });
  tasks.Start("history", [&state, &clock](std::stop_token st) {
    do {
      // Errors are logged by the readers; the previous readings stay until the next second.
      (void)funcs::UpdateCpuStat(state.cpu, state.root);
      (void)funcs::UpdateDiskStats(state.disk, state.root, state.kernelRelease, clock);
    } while (clock.SleepFor(std::chrono::seconds(1), st));
  });
}

}  // namespace agent::cron
