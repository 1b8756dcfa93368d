// What the collectors of the group table work over: the readings the rate-based collectors keep
// between passes (refreshed by the history task), the watched processes' histories and CPU
// table, the gauges they set, the root their readers read under, the kernel release that decides
// the /proc/diskstats format, the ways they reach the system (statfs and the
// updater lookup) and the kernel-log watcher's state. The scheduler owns it: start-up keeps one
// for the process, a test builds its own, so nothing carries over from one to the next.
#pragma once

#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "base/root.h"
#include "cache/delivery_counters.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "funcs/proc_history.h"
#include "funcs/process_cpu.h"
#include "funcs/watch_lists.h"
#include "klog/watcher.h"
#include "metrics/gauges.h"
#include "sys/command.h"
#include "sys/device_usage.h"
#include "sys/process.h"
#include "sys/timed_statfs.h"
#include "sys/top.h"

namespace agent::cron {

struct CollectorState {
  explicit CollectorState(metrics::GaugeSet& g, funcs::WatchLists& w, base::Root r = base::Root(),
                          std::string release = "", base::Clock& c = base::SystemClock())
      : gauges(g),
        watch(w),
        root(std::move(r)),
        kernelRelease(std::move(release)),
        clock(c),
        reader(root),
        histories(c) {}
  CollectorState(const CollectorState&) = delete;
  CollectorState& operator=(const CollectorState&) = delete;

  metrics::GaugeSet& gauges;
  funcs::WatchLists& watch;  // the processes and ports the heartbeat server assigns
  const base::Root root;
  const std::string kernelRelease;  // as recorded at start-up
  base::Clock& clock;
  const sys::ProcReader reader;
  // How the collectors reach the system; tests replace them. statfs runs on a worker with a
  // time-out, so a stale network mount stops only its own figures.
  sys::StatFsFn statfs = sys::WithTimeout(sys::StatFs);
  funcs::UpdaterPid updater = [] { return sys::getPid(); };
  int32_t ownPid = static_cast<int32_t>(::getpid());
  cache::DeliveryCounters* counters = &cache::Counters();

  funcs::CpuHistory cpu;              // /proc/stat, refreshed every second
  funcs::DiskHistory disk;            // /proc/diskstats, refreshed every second
  funcs::NetHistory net;              // /proc/net/dev, refreshed every interval.net
  funcs::ProcessDataMap histories;    // the watched entries' histories
  funcs::ProcessCpuTable processCpu;  // per-pid CPU, refreshed by the process refreshers
  sys::TopReading topReading;         // every process's CPU time at the last top pass
  // The kernel-log watcher's followed file (/var/log/messages under the root), rules, matches
  // and position; its matches are taken by KernelLog.
  klog::KernelLogState kernelLog{root.Path(klog::kKernelLogPath)};
};

}  // namespace agent::cron
