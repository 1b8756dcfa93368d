// The agent's gauge set: names, help texts and labels, and its registration order.
#include "metrics/gauges.h"

#include <initializer_list>

namespace agent::metrics {
namespace {

// Builds the agent's fixed set of gauges and puts it on a registry in two stages. The constructor
// settles names, help texts and labels; Register then adds all but the memory gauges and keeps the
// registry's address, which RegisterMemory uses later to add the other four. The registry holds
// plain pointers to the gauges, so a set must stay alive as long as its registry is in use. The
// process-wide set meets this by never being destroyed.
GaugeOpts host(const char* name, const char* help) { return {"sys", "host", name, help}; }

// These vectors are filled during static initialization, so a GaugeSet built by a static
// initializer in another source file could copy them while they are still empty.
const std::vector<std::string> kCpu = {"cpu"};
const std::vector<std::string> kDevice = {"device"};
// Values are matched to labels by position, so callers must pass the device first and the mount
// second.
const std::vector<std::string> kDeviceMount = {"device", "mount"};
const std::vector<std::string> kIface = {"iface"};
const std::vector<std::string> kPlugin = {"plugin"};

// Stops at the first failure without undoing the registrations before it. Trying again on the same
// registry works, because Register accepts an object it already holds.
base::Status registerAll(Registry& r, std::initializer_list<const FamilySource*> list) {
  for (const FamilySource* f : list) {
    if (base::Status s = r.Register(*f); !s.ok()) return s;
  }
  return base::Status::Ok();
}

}  // namespace

// The exposed name joins the option parts with underscores: host("cpu_usage", ...) becomes
// sys_host_cpu_usage. Member names need not match it: loadavg_1min is exposed as
// sys_host_loadavg1min. Changing a string here therefore changes what queries must ask for, while
// renaming a member does not.
GaugeSet::GaugeSet()
    : cpu_usage(host("cpu_usage", "node cpu usage"), kCpu),
      cpu_iowait(host("cpu_iowait", "node cpu iowait"), kCpu),
      cpu_irq(host("cpu_irq", "node cpu irq"), kCpu),
      cpu_softirq(host("cpu_softirq", "node cpu softirq"), kCpu),
      cpu_idle(host("cpu_idle", "node cpu idle"), kCpu),
      cpu_user(host("cpu_user", "node cpu user"), kCpu),
      cpu_nice(host("cpu_nice", "node cpu nice"), kCpu),
      cpu_system(host("cpu_system", "node cpu system"), kCpu),
      cpu_steal(host("cpu_steal", "node cpu steal"), kCpu),
      cpu_guest(host("cpu_guest", "node cpu guest"), kCpu),
      disk_io_read_requests(host("disk_io_read_requests", "node disk read iops"), kDevice),
      disk_io_write_requests(host("disk_io_write_requests", "node disk write iops"), kDevice),
      disk_io_util(host("disk_io_util", "node disk io util"), kDevice),
      disk_df_free(host("disk_df_free", "node disk df free"), kDeviceMount),
      disk_df_used(host("disk_df_used", "node disk df used"), kDeviceMount),
      disk_df_free_percent(host("disk_df_free_percent", "node disk df free percent"), kDeviceMount),
      disk_df_used_percent(host("disk_df_used_percent", "node disk df used percent"), kDeviceMount),
      disk_inodes_free(host("disk_inodes_free", "node disk inodes free"), kDeviceMount),
      disk_inodes_used(host("disk_inodes_used", "node disk inodes used"), kDeviceMount),
      disk_inodes_free_percent(host("disk_inodes_free_percent", "node disk inodes free percent"),
                               kDeviceMount),
      disk_inodes_used_percent(host("disk_inodes_used_percent", "node disk inodes used percent"),
                               kDeviceMount),
      disk_io_read_bytes(host("disk_io_read_bytes", "node disk io read bytes"), kDevice),
      // The capital W is the exposed name dashboards already query.
      disk_io_write_bytes(host("disk_io_Write_bytes", "node disk io write bytes"), kDevice),
      net_in_bytes(host("net_in_bytes", "node net in bytes"), kIface),
      net_out_bytes(host("net_out_bytes", "node net out bytes"), kIface),
      net_in_percent(host("net_in_percent", "node net in percent"), kIface),
      net_out_percent(host("net_out_percent", "node net out percent"), kIface),
      loadavg_1min(host("loadavg1min", "node load avg 1 min")),
      loadavg_5min(host("loadavg5min", "node load avg 5 min")),
      loadavg_15min(host("loadavg15min", "node load avg 15 min")),
      plugin_current_latency(host("plugin_current_latency", "node plugin current latency"),
                             kPlugin),
      plugin_max_latency(host("plugin_max_latency", "node plugin max latency"), kPlugin),
      plugin_fail_num(host("plugin_fail_num", "node plugin fail number"), kPlugin),
      process_alive(host("process_alive", ""), {"process", "pid"}),
      transfer_connections_create({"transfer", "connections", "create", "connections create nums"},
                                  {"connections"}),
      heartbeat_connections_create(
          {"heartbeat", "connections", "create", "connections create nums"}, {"connections"}),
      transfer_queue_dropped(
          {"transfer", "queue", "dropped", "samples dropped by the send queue overflow"}),
      memory_used(host("memory_used", "node memory used")),
      memory_free(host("memory_free", "node memory free")),
      memory_used_percent(host("memory_used_percent", "node memory used percent")),
      memory_free_percent(host("memory_free_percent", "node memory free percent")) {}

base::Status GaugeSet::Register(Registry& r) {
  // Stored before registering, so RegisterMemory has a registry to work with even if a gauge below
  // is refused.
  registry_.store(&r);
  // The order decides which gauge reports an error first, not the order of the output, which
  // Expose sorts by name.
  return registerAll(r, {&cpu_usage,
                         &cpu_iowait,
                         &cpu_irq,
                         &cpu_softirq,
                         &cpu_idle,
                         &cpu_user,
                         &cpu_nice,
                         &cpu_system,
                         &cpu_steal,
                         &cpu_guest,
                         &disk_io_read_requests,
                         &disk_io_write_requests,
                         &disk_io_util,
                         &disk_df_free,
                         &disk_df_used,
                         &disk_df_free_percent,
                         &disk_df_used_percent,
                         &disk_inodes_free,
                         &disk_inodes_used,
                         &disk_inodes_free_percent,
                         &disk_inodes_used_percent,
                         &disk_io_read_bytes,
                         &disk_io_write_bytes,
                         &net_in_bytes,
                         &net_out_bytes,
                         &net_in_percent,
                         &net_out_percent,
                         &loadavg_1min,
                         &loadavg_5min,
                         &loadavg_15min,
                         &plugin_current_latency,
                         &plugin_max_latency,
                         &plugin_fail_num,
                         &process_alive,
                         &transfer_connections_create,
                         &heartbeat_connections_create,
                         &transfer_queue_dropped});
}

// A plain gauge is exposed as 0 from registration on, so adding these four in Register would show
// zero memory figures even where no memory collector ever runs.
base::Status GaugeSet::RegisterMemory() {
  if (memoryRegistered_.load()) return base::Status::Ok();
  Registry* r = registry_.load();
  // The pointer stays null until Register has been called.
  if (r == nullptr) return base::Status::Error("memory gauges: the gauge set is not registered");
  base::Status s =
      registerAll(*r, {&memory_used, &memory_free, &memory_used_percent, &memory_free_percent});
  // Set only once all four are in, so a failed attempt is repeated on the next call. Two threads
  // may both get past the check at the top; they then register the same objects, and the registry
  // treats the second registration as a no-op.
  if (s.ok()) memoryRegistered_.store(true);
  return s;
}

GaugeSet& AgentGauges() {
  // Initialized once even under concurrent first calls. The object is never deleted, so series
  // handles and the registry's pointers stay valid while the process exits.
  static GaugeSet* set = new GaugeSet;
  return *set;
}

// The default registry already carries the process metrics at this point, so a gauge using one of
// their names would be refused as a duplicate.
base::Status RegisterAgentGauges() { return AgentGauges().Register(DefaultRegistry()); }

}  // namespace agent::metrics
