// The open-file collector: allocated file handles against the smaller of the system maximum and
// the hard "nofile" limit every user gets in limits.conf.
#pragma once

#include "base/root.h"
#include "funcs/collector.h"

namespace agent::funcs {

// Three samples: "sys.host.open.file.used", "sys.host.open.file.used.percent" (a plain ratio of
// used to max, not multiplied by 100) and "sys.host.open.file.max". Any file that cannot be read
// or parsed (an "unlimited" hard limit included): one ERROR line and an empty list.
Items OpenFileNum(const base::Root& root);

}  // namespace agent::funcs
