// The agent's local gauges: the host figures exposed at the metrics route, one named object per
// gauge, created before start-up and registered in table order.
//
// Setting, from the component that owns a figure:
//   gauges::CpuUsage().WithLabels({"cpu0"}).Set(v);                 // label: CPU name
//   gauges::DiskDfFree().WithLabels({"/dev/sda1", "/"}).Set(v);     // labels: device, mount
//   gauges::LoadAvg1Min().Set(v);                                   // plain gauge
//   gauges::TransferConnectionsCreate().WithLabels({"TransferCreate"}).Set(n);
//   gauges::HeartbeatConnectionsCreate().WithLabels({"HbsCreate"}).Set(n);
// A caller that sets the same series often may keep the GaugeSeries& it got back: the handle
// stays valid for the life of the process and setting it is lock-free.
#pragma once

#include "define/prom_registry.h"
#include "define/status.h"

namespace agent::define {

// Every gauge of the agent. The process keeps one instance (AgentGauges()); tests make their own.
struct GaugeSet {
  GaugeSet();
  GaugeSet(const GaugeSet&) = delete;
  GaugeSet& operator=(const GaugeSet&) = delete;

  // Registers every gauge but the four memory gauges, in table order. Idempotent.
  Status Register(Registry& r) const;
  // Registers the four memory gauges (the memory collector calls this on its first run).
  // Later calls do nothing. Thread-safe.
  Status RegisterMemory(Registry& r) const;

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
  Gauge memory_used, memory_free, memory_used_percent, memory_free_percent;
};

// The process-wide gauge set.
GaugeSet& AgentGauges();

// Registers AgentGauges() on the default registry (start-up) and the memory gauges (first
// memory collection).
Status RegisterAgentGauges();
Status RegisterMemoryGauges();

namespace gauges {
// sys_host_cpu_*{cpu}: label = CPU name.
inline GaugeVec& CpuUsage() { return AgentGauges().cpu_usage; }
inline GaugeVec& CpuIoWait() { return AgentGauges().cpu_iowait; }
inline GaugeVec& CpuIrq() { return AgentGauges().cpu_irq; }
inline GaugeVec& CpuSoftIrq() { return AgentGauges().cpu_softirq; }
inline GaugeVec& CpuIdle() { return AgentGauges().cpu_idle; }
inline GaugeVec& CpuUser() { return AgentGauges().cpu_user; }
inline GaugeVec& CpuNice() { return AgentGauges().cpu_nice; }
inline GaugeVec& CpuSystem() { return AgentGauges().cpu_system; }
inline GaugeVec& CpuSteal() { return AgentGauges().cpu_steal; }
inline GaugeVec& CpuGuest() { return AgentGauges().cpu_guest; }
// sys_host_disk_io_*{device}: label = device name.
inline GaugeVec& DiskIoReadRequests() { return AgentGauges().disk_io_read_requests; }
inline GaugeVec& DiskIoWriteRequests() { return AgentGauges().disk_io_write_requests; }
inline GaugeVec& DiskIoUtil() { return AgentGauges().disk_io_util; }
inline GaugeVec& DiskIoReadBytes() { return AgentGauges().disk_io_read_bytes; }
inline GaugeVec& DiskIoWriteBytes() { return AgentGauges().disk_io_write_bytes; }
// sys_host_disk_df_* and sys_host_disk_inodes_*{device, mount}.
inline GaugeVec& DiskDfFree() { return AgentGauges().disk_df_free; }
inline GaugeVec& DiskDfUsed() { return AgentGauges().disk_df_used; }
inline GaugeVec& DiskDfFreePercent() { return AgentGauges().disk_df_free_percent; }
inline GaugeVec& DiskDfUsedPercent() { return AgentGauges().disk_df_used_percent; }
inline GaugeVec& DiskInodesFree() { return AgentGauges().disk_inodes_free; }
inline GaugeVec& DiskInodesUsed() { return AgentGauges().disk_inodes_used; }
inline GaugeVec& DiskInodesFreePercent() { return AgentGauges().disk_inodes_free_percent; }
inline GaugeVec& DiskInodesUsedPercent() { return AgentGauges().disk_inodes_used_percent; }
// sys_host_net_*{iface}: label = interface name.
inline GaugeVec& NetInBytes() { return AgentGauges().net_in_bytes; }
inline GaugeVec& NetOutBytes() { return AgentGauges().net_out_bytes; }
inline GaugeVec& NetInPercent() { return AgentGauges().net_in_percent; }
inline GaugeVec& NetOutPercent() { return AgentGauges().net_out_percent; }
// sys_host_loadavg*: plain.
inline Gauge& LoadAvg1Min() { return AgentGauges().loadavg_1min; }
inline Gauge& LoadAvg5Min() { return AgentGauges().loadavg_5min; }
inline Gauge& LoadAvg15Min() { return AgentGauges().loadavg_15min; }
// sys_host_plugin_*{plugin}: label = "plugin=" followed by the script name.
inline GaugeVec& PluginCurrentLatency() { return AgentGauges().plugin_current_latency; }
inline GaugeVec& PluginMaxLatency() { return AgentGauges().plugin_max_latency; }
inline GaugeVec& PluginFailNum() { return AgentGauges().plugin_fail_num; }
// sys_host_process_alive{process, pid}: watched name and pid text.
inline GaugeVec& ProcessAlive() { return AgentGauges().process_alive; }
// transfer_connections_create / heartbeat_connections_create{connections}: "TransferCreate",
// "HbsCreate".
inline GaugeVec& TransferConnectionsCreate() { return AgentGauges().transfer_connections_create; }
inline GaugeVec& HeartbeatConnectionsCreate() { return AgentGauges().heartbeat_connections_create; }
// sys_host_memory_*: plain; exposed once RegisterMemoryGauges() ran.
inline Gauge& MemoryUsed() { return AgentGauges().memory_used; }
inline Gauge& MemoryFree() { return AgentGauges().memory_free; }
inline Gauge& MemoryUsedPercent() { return AgentGauges().memory_used_percent; }
inline Gauge& MemoryFreePercent() { return AgentGauges().memory_free_percent; }
}  // namespace gauges

}  // namespace agent::define
