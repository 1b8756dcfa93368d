// The agent's local gauges: the host figures exposed at the metrics route, created before
// start-up and registered in table order. A component sets the gauges of the set it was given:
//   gauges.cpu_usage.WithLabels({"cpu0"}).Set(v);                 // label: CPU name
//   gauges.disk_df_free.WithLabels({"/dev/sda1", "/"}).Set(v);     // labels: device, mount
//   gauges.loadavg_1min.Set(v);                                    // plain gauge
// A caller that sets the same series often may keep the GaugeSeries& it got back: the handle
// stays valid as long as the set and setting it is lock-free.
#pragma once

#include <atomic>

#include "base/status.h"
#include "metrics/registry.h"

namespace agent::metrics {

// Every gauge of the agent. The process keeps one instance (AgentGauges()); tests make their own.
struct GaugeSet {
  GaugeSet();
  GaugeSet(const GaugeSet&) = delete;
  GaugeSet& operator=(const GaugeSet&) = delete;

  // Registers every gauge but the four memory gauges on r, in table order, and remembers r
  // for RegisterMemory. Idempotent.
  base::Status Register(Registry& r);
  // Registers the four memory gauges on the registry of Register (the memory collector calls
  // this on its first run). Later calls do nothing; an error before Register. Thread-safe.
  base::Status RegisterMemory();

  GaugeVec cpu_usage, cpu_iowait, cpu_irq, cpu_softirq, cpu_idle, cpu_user, cpu_nice, cpu_system,
      cpu_steal, cpu_guest;                                              // {cpu}
  GaugeVec disk_io_read_requests, disk_io_write_requests, disk_io_util;  // {device}
  GaugeVec disk_df_free, disk_df_used, disk_df_free_percent, disk_df_used_percent, disk_inodes_free,
      disk_inodes_used, disk_inodes_free_percent,
      disk_inodes_used_percent;                                           // {device, mount}
  GaugeVec disk_io_read_bytes, disk_io_write_bytes;                       // {device}
  GaugeVec net_in_bytes, net_out_bytes, net_in_percent, net_out_percent;  // {iface}
  Gauge loadavg_1min, loadavg_5min, loadavg_15min;
  GaugeVec plugin_current_latency, plugin_max_latency, plugin_fail_num;  // {plugin}
  GaugeVec process_alive;                                                // {process, pid}
  GaugeVec transfer_connections_create, heartbeat_connections_create;    // {connections}
  Gauge transfer_queue_dropped;  // samples the send queue dropped on overflow, since start
  Gauge memory_used, memory_free, memory_used_percent, memory_free_percent;

 private:
  std::atomic<Registry*> registry_{nullptr};  // where Register put the set
  std::atomic<bool> memoryRegistered_{false};
};

// The process-wide gauge set, registered on the default registry at start-up.
GaugeSet& AgentGauges();
base::Status RegisterAgentGauges();

}  // namespace agent::metrics
