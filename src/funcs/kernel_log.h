// The KernelLog collector: the kernel-log rules matched since the last pass, one
// "sys.host.kernel.log" series per rule.
#pragma once

#include "funcs/collector.h"
#include "klog/watcher.h"

namespace agent::funcs {

inline constexpr char kKernelLogMetric[] = "sys.host.kernel.log";

// For every rule of the current list, in list order, tagged "type=" + ShortName: one sample of
// value 1 per line that matched the rule's Name since the last pass, or one sample of value 0
// when none did. Empties the alarm record (matches of rules no longer listed are dropped). No
// rules: an empty list.
Items KernelLog(klog::KernelLogAlarm& alarm, const klog::KlogConfCache& rules);

}  // namespace agent::funcs
