// The group table. Each row: the interval setting of the group and its collectors in calling
// order; a collector of a later change joins its row with one entry.
#include "cron/mappers.h"

#include "config/config.h"
#include "funcs/agent_self.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/load_avg.h"
#include "funcs/mem.h"
#include "funcs/net.h"
#include "funcs/open_files.h"
#include "funcs/ports.h"
#include "funcs/process_status.h"
#include "funcs/process_watch.h"
#include "funcs/socket_stat.h"
#include "funcs/top.h"

namespace agent::cron {
namespace {

// Holds the fixed table of collector groups and binds it to a configuration and a CollectorState.
// Each row names an interval setting and the makers of its collectors; a maker takes the state and
// returns a function that does the reading when a pass calls it. BuildMappers walks the rows in
// order, looks up each interval once and calls the makers, so building the groups collects
// nothing. The state is shared by reference among the returned functions and must outlive them.
enum class IntervalKey { kTransfer, kDiskIo, kLoad, kMem, kCpu, kNet, kAgent };

// A collector of the table: its name and how it is made over the scheduler's state.
struct CollectorRow {
  const char* name;
  // A plain function pointer, so the table can be static and hold no state; the state comes in
  // when BuildMappers calls it.
  funcs::CollectorFn (*make)(CollectorState& s);
};

struct GroupRow {
  // The key picks the interval and also where the passes run. BuildMappers marks every key but
  // kTransfer and kAgent as never waiting, and Collect runs those groups on the loop itself, so a
  // collector that can block must not join such a row.
  IntervalKey key;
  std::vector<CollectorRow> collectors;
};

// Each collector over the state: one line each, named as its log lines name it.
funcs::CollectorFn cpu(CollectorState& s) {
  // The lambda keeps a reference to the state, not a copy, so each pass sees the history as the
  // refresher last left it.
  return [&s] { return funcs::CpuMetrics(s.cpu, s.gauges); };
}
funcs::CollectorFn ioStats(CollectorState& s) {
  return [&s] {
    // The device setting is read on every pass, so a changed configuration applies at the next
    // one, unlike the interval, which is fixed when the groups are built.
    return funcs::IOStatsMetrics(s.disk, config::Get()->Collector.DiskStats.DeviceName, s.gauges);
  };
}
funcs::CollectorFn loadAvg(CollectorState& s) {
  return [&s] { return funcs::LoadAvgMetrics(s.root, s.gauges); };
}
funcs::CollectorFn mem(CollectorState& s) {
  return [&s] { return funcs::MemMetrics(s.root, s.gauges); };
}
funcs::CollectorFn net(CollectorState& s) {
  return [&s] { return funcs::NetMetrics(s.net, s.gauges); };
}
funcs::CollectorFn df(CollectorState& s) {
  return [&s] {
    // The temporary returned by Get lives until the full expression ends, so the file system
    // setting stays valid throughout the call.
    return funcs::DfMetrics(s.root, config::Get()->Collector.FileSys, s.statfs, s.gauges);
  };
}
funcs::CollectorFn openFiles(CollectorState& s) {
  return [&s] { return funcs::OpenFileNum(s.root); };
}
funcs::CollectorFn ports(CollectorState& s) {
  // The port list is fetched anew on each pass, so a new assignment takes effect without
  // rebuilding the group.
  return [&s] { return funcs::PortMetrics(*s.watch.Ports(), {.root = s.root}); };
}
funcs::CollectorFn watched(CollectorState& s) {
  return [&s] {
    // The watcher lives for one pass only; what has to last between passes is in the state's
    // histories and CPU table.
    funcs::ProcessWatcher w(s.reader, s.histories, s.processCpu, s.gauges);
    return w.ProcessMetricsSafe(*s.watch.MonitorProcesses());
  };
}
funcs::CollectorFn processStatus(CollectorState& s) {
  return [&s] { return funcs::ProcessStatus(s.reader); };
}
funcs::CollectorFn top(CollectorState& s) {
  // The last reading is kept in the state because CPU use is worked out from the change between
  // two passes.
  return [&s] { return funcs::Top(s.topReading, s.reader, s.clock); };
}
funcs::CollectorFn tcpStates(CollectorState& s) {
  return [&s] { return funcs::SocketStatSummaryMetrics({.root = s.root}); };
}
funcs::CollectorFn agent(CollectorState& s) {
  return [&s] { return funcs::AgentMetrics(s.processCpu, s.reader, s.ownPid, s.updater); };
}
funcs::CollectorFn processPercent(CollectorState& s) {
  return [&s] { return funcs::ProcessPercent(s.root); };
}
// Uses no state, but keeps the parameter so that its type fits CollectorRow::make.
funcs::CollectorFn addrResolution(CollectorState&) {
  return [] { return funcs::AgentAddrResolution(config::Get()->Plugin.Wget); };
}
funcs::CollectorFn retry(CollectorState& s) {
  return [&s] {
    // The two counters are loaded one after the other, so they are not a joint snapshot if a retry
    // is counted in between.
    return funcs::AgentRetry(s.counters->TransferRetryNum.load(),
                             s.counters->TransferGrayRetryNum.load());
  };
}
funcs::CollectorFn kernelLog(CollectorState& s) {
  return [&s] { return funcs::KernelLog(s.kernelLog.alarm, *s.kernelLog.rules); };
}
funcs::CollectorFn filledData(CollectorState& s) {
  return [&s] { return funcs::FilledDataMetrics(config::Get()->Resender.DataDir); };
}

// Collectors still to come are named in the comment of their row.
const std::vector<GroupRow>& groupTable() {
  // Built on the first call and shared afterwards. The order of the rows is the order of the
  // groups BuildMappers returns, and within a row the collectors run from left to right.
  static const std::vector<GroupRow> rows = {
      {IntervalKey::kTransfer,  // 1
       {{"PortMetrics", ports}, {"ProcessMetricsSafe", watched}, {"ProcessStatus", processStatus}}},
      {IntervalKey::kDiskIo, {{"IOStatsMetrics", ioStats}}},                              // 2
      {IntervalKey::kTransfer, {{"Top", top}, {"SocketStatSummaryMetrics", tcpStates}}},  // 3
      {IntervalKey::kLoad, {{"LoadAvgMetrics", loadAvg}}},                                // 4
      {IntervalKey::kMem, {{"MemMetrics", mem}}},                                         // 5
      {IntervalKey::kCpu, {{"CpuMetrics", cpu}}},                                         // 6
      {IntervalKey::kNet, {{"NetMetrics", net}}},                                         // 7
      {IntervalKey::kTransfer, {{"DfMetrics", df}}},                                      // 8
      {IntervalKey::kAgent, {{"AgentMetrics", agent}}},                                   // 9
      {IntervalKey::kTransfer, {{"ProcessPercent", processPercent}}},                     // 10
      {IntervalKey::kTransfer, {{"AgentAddrResolution", addrResolution}}},                // 11
      {IntervalKey::kTransfer, {{"AgentRetry", retry}}},                                  // 12
      {IntervalKey::kTransfer, {{"FilledDataMetrics", filledData}}},                      // 13
      {IntervalKey::kTransfer, {{"KernelLog", kernelLog}}},                               // 14
      {IntervalKey::kTransfer, {{"OpenFileNum", openFiles}}},                             // 15
  };
  return rows;
}

// Maps a key to its setting in seconds. A value below 1 becomes 60 in the result only, and the
// configuration is left alone: 0 or -5 gives 60, while 15 stays 15. A new key needs a case here,
// since without one v stays 0 and the group runs every 60 seconds.
int64_t intervalOf(IntervalKey key, const config::GlobalConfig& cfg) {
  int64_t v = 0;
  switch (key) {
    case IntervalKey::kTransfer:
      v = cfg.Transfer.Interval;
      break;
    case IntervalKey::kDiskIo:
      v = cfg.Interval.DiskIo;
      break;
    case IntervalKey::kLoad:
      v = cfg.Interval.Load;
      break;
    case IntervalKey::kMem:
      v = cfg.Interval.Mem;
      break;
    case IntervalKey::kCpu:
      v = cfg.Interval.Cpu;
      break;
    case IntervalKey::kNet:
      v = cfg.Interval.Net;
      break;
    case IntervalKey::kAgent:
      v = cfg.Interval.Agent;
      break;
  }
  return v < 1 ? 60 : v;
}

}  // namespace

// Uses cfg for the intervals alone and does not keep it, so a later change of an interval setting
// needs a new call to reach the groups.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg, CollectorState& state) {
  std::vector<FuncsAndInterval> out;
  out.reserve(groupTable().size());
  for (const auto& row : groupTable()) {
    FuncsAndInterval group;
    group.Interval = intervalOf(row.key, cfg);
    // The disk I/O, load, memory, CPU and interface groups read kernel counters only.
    group.NeverWaits = row.key != IntervalKey::kTransfer && row.key != IntervalKey::kAgent;
    // Calling make only creates the function over state; the first reading happens when a pass
    // calls it. The name travels along for the log lines of CollectPass.
    for (const auto& c : row.collectors) group.Fs.push_back({c.name, c.make(state)});
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace agent::cron
