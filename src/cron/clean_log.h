// The log cleaner: keeps the configured log directory bounded by age and by number of files.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"

namespace agent::cron {

// One cleaning pass over the log block of the current configuration, in log.logdir ("log", where
// the logger writes, when it is empty). Nothing with an empty log.logprefix. A log.logretention
// below 3600 is written back as 3600 first. Of the directory's entries that are not directories and
// begin with the prefix (in name order): those modified more than log.logretention seconds before
// clock's now are removed; of the others, named prefix + 8-digit date + index + ..., every one
// whose index lies more than log.logtotalsize / log.logsize (a size below 1 counts as 50) below the
// highest index is removed, whatever its date -- but only when more files than that number are
// left. A name whose part before its first "." is shorter than 13 bytes has no index and is kept.
// Other files (fatal.log, kernel.record) are never touched. Every removal and failure is logged.
void CleanLogOnce(base::Clock& clock = base::SystemClock());

// CleanLog: the cleaner, a pass on pool at once and then 600 seconds after each pass ended,
// with the loop's clock as its now.
[[nodiscard]] std::unique_ptr<base::Periodic> CleanLog(base::Loop& loop, base::Executor& pool);

}  // namespace agent::cron
