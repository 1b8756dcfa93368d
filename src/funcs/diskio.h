// The disk I/O collector: per block device, throughput, request and merge rates, latency and
// busy time over the last second, from a history of /proc/diskstats readings that the
// scheduler's history task refreshes every second.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/status.h"
#include "config/config.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"
#include "sys/diskstats.h"

namespace agent::funcs {

using DiskPair = std::array<std::optional<sys::DiskStats>, 2>;  // newest first

// The differences of one device's two readings that the collector turns into figures.
struct DiskFigures {
  std::string device;
  uint64_t elapsedMs, ioMs, readSectors, writeSectors, reads, writes, await, readMerged,
      writeMerged;
};

// The last two readings of every device. Thread-safe: one refresher pushes, readers copy.
class DiskHistory {
 public:
  // A reading of the same whole second as a device's newest one is dropped for that device.
  // When the number of devices changed, devices missing from the reading are dropped.
  void Push(const std::vector<sys::DiskStats>& reading);
  // A copy of the table made under the lock (also what the debug route shows).
  std::map<std::string, DiskPair> Snapshot() const;
  // The differences of every device with two readings, taken under one hold of the lock.
  std::vector<DiskFigures> Figures() const;

 private:
  mutable std::shared_mutex dsLock_;  // guards diskStatsMap_
  std::map<std::string, DiskPair> diskStatsMap_;
};

// A difference of the two readings of one device: newest minus previous.
using IODiff = uint64_t (*)(const sys::DiskStats& now, const sys::DiskStats& prev);
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p);
// Milliseconds per completed request (integer quotient; 0 without requests).
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p);
// Whole milliseconds between the two readings.
uint64_t IOTS(const sys::DiskStats& n, const sys::DiskStats& p);
// fn over the device's pair; 0 when it is unknown or was read only once.
uint64_t IODelta(const DiskHistory& history, const std::string& device, IODiff fn);

// Reads /proc/diskstats for a kernel of release and pushes it. A failed reading is logged (ERROR)
// and returned; the history keeps its pairs.
base::Status UpdateDiskStats(DiskHistory& history, const base::Root& root, std::string_view release,
                             const base::Clock& clock);
// The history's table, a copy for the debug route.
std::map<std::string, DiskPair> GetDiskStats(const DiskHistory& history);

// The collector of the interval.diskio group: eight samples per device that matches a
// white-list pattern and no black-list pattern of lists (an empty white list lets nothing
// through) and has two readings at least a second apart; sets the disk gauges.
Items IOStatsMetrics(const DiskHistory& history, const config::WhiteBlackList& lists,
                     metrics::GaugeSet& gauges);

}  // namespace agent::funcs
