// Filesystem usage collector.
#include "funcs/df.h"

#include "define/catalogue.h"
#include "define/metric_value.h"
#include "log/log.h"
#include "sys/mounts.h"

namespace agent::funcs {
namespace {

// Space figures: samples in this order; the inode rows follow, with their gauges.
const define::Metric* const kSpaceEntries[] = {&define::DiskUsed, &define::DiskFree,
                                               &define::DiskUsedPercent, &define::DiskFreePercent,
                                               &define::DiskFsReadOnly};

double asDouble(uint64_t v) { return static_cast<double>(v); }

}  // namespace

// Walks the mounts that ListMountPoint keeps and asks statfs about each one. A failure on one
// mount only skips that mount, so the samples gathered before it and after it still go out.
Items DfMetrics(const base::Root& root, const config::FileSysConfig& lists,
                const sys::StatFsFn& statfs, metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  auto mounts = sys::ListMountPoint(root, lists);
  if (!mounts.ok()) {
    log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return out;
  }
  for (const sys::MountEntry& m : mounts.value()) {
    // The path handed to statfs must be the real one, so a mount point written as /mnt/my\040disk
    // is looked up with a space, below root. The tags and gauge labels keep the text of the mount
    // entry.
    auto usage = sys::BuildDeviceUsage(statfs, root.Path(sys::UnescapeMountPoint(m.MountPoint)),
                                       m.Device, m.MountPoint, m.ReadOnly);
    if (!usage.ok()) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", usage.error(), m.Device,
                 m.MountPoint);
      continue;
    }
    const sys::DeviceUsage& u = usage.value();
    // A file system without blocks, as virtual ones such as proc report, has no space to measure
    // and yields no samples.
    if (u.BlocksAll == 0) continue;
    // Device and mount are joined by a comma into one tag string, not two separate tags.
    const std::vector<std::string> tags{"device=" + m.Device + ",mount=" + m.MountPoint};
    // The values are matched to kSpaceEntries by index, so both arrays must keep the same order
    // and length.
    const double space[] = {asDouble(u.BlocksUsed), asDouble(u.BlocksFree), u.BlocksUsedPercent,
                            u.BlocksFreePercent, u.ReadOnly};
    for (size_t i = 0; i < std::size(space); ++i) {
      out.push_back(define::NewMetricValue(kSpaceEntries[i]->Name, "gauge", tags, space[i]));
    }
    // Some file systems report no inode total. Their five space samples are already in the list at
    // this point, but the gauges further down, including the space ones, are not set for them.
    if (u.InodesAll == 0) continue;
    const double inodesUsed = asDouble(u.InodesUsed), inodesFree = asDouble(u.InodesFree);
    const std::pair<const define::Metric&, double> inodes[] = {
        {define::DiskInodesUsed, inodesUsed},
        {define::DiskInodesFree, inodesFree},
        {define::DiskInodesUsedPercent, u.InodesUsedPercent},
        {define::DiskInodesFreePercent, u.InodesFreePercent},
    };
    for (const auto& [entry, value] : inodes) {
      out.push_back(define::NewMetricValue(entry.Name, "gauge", tags, value));
    }
    // Pairs each gauge family with its value through a pointer to member, so one loop can set them
    // all with the same two labels.
    const std::pair<metrics::GaugeVec metrics::GaugeSet::*, double> gaugeRows[] = {
        {&metrics::GaugeSet::disk_df_free, asDouble(u.BlocksFree)},
        {&metrics::GaugeSet::disk_df_used, asDouble(u.BlocksUsed)},
        {&metrics::GaugeSet::disk_df_free_percent, u.BlocksFreePercent},
        {&metrics::GaugeSet::disk_df_used_percent, u.BlocksUsedPercent},
        {&metrics::GaugeSet::disk_inodes_free, inodesFree},
        {&metrics::GaugeSet::disk_inodes_used, inodesUsed},
        {&metrics::GaugeSet::disk_inodes_free_percent, u.InodesFreePercent},
        {&metrics::GaugeSet::disk_inodes_used_percent, u.InodesUsedPercent},
    };
    for (const auto& [gauge, value] : gaugeRows) {
      (gauges.*gauge).WithLabels({m.Device, m.MountPoint}).Set(value);
    }
  }
  return out;
}

}  // namespace agent::funcs
