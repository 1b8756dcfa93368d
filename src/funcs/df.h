// The filesystem usage collector: space, read-only flag and inodes of every mount that passes
// the file-system white and black lists.
#pragma once

#include "base/root.h"
#include "config/config.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"
#include "sys/device_usage.h"

namespace agent::funcs {

// Per kept mount of root's /proc/mounts with a size: five space samples and, when it has inodes,
// four inode samples and the eight gauges (labels device and mount). statfs is asked for the
// mount point under root with the kernel's escapes decoded. An unreadable mount table: one
// ERROR line and an empty list; a mount whose figures cannot be read: one ERROR line naming it,
// the others are still reported.
Items DfMetrics(const base::Root& root, const config::FileSysConfig& lists,
                const sys::StatFsFn& statfs, metrics::GaugeSet& gauges);

}  // namespace agent::funcs
