// Disk I/O collector and its history.
#include "funcs/diskio.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "define/catalogue.h"
#include "define/metric_value.h"
#include "log/log.h"
#include "sys/regexp_list.h"

namespace agent::funcs {
namespace {

// Keeps the two latest /proc/diskstats readings of each device and turns their differences into
// per-second rates. UpdateDiskStats takes a reading and pushes it into a DiskHistory;
// IOStatsMetrics asks the history for the differences, filters the devices by name and produces
// samples and gauges. The table is shared under a lock, and readers receive copies or computed
// values. A device shows up in the figures only after two readings taken in different seconds.
int64_t unixSecond(base::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void DiskHistory::Push(const std::vector<sys::DiskStats>& reading) {
  std::unique_lock lock(dsLock_);
  // Must be decided before the loop, which inserts new devices into the table. If sdb gives way to
  // sdc, the sizes match at 2 and the table grows to 3; the next reading of 2 then differs, and
  // the rebuild drops sdb.
  const bool rebuild = reading.size() != diskStatsMap_.size();
  std::map<std::string, DiskPair> rebuilt;  // diskStatsMapTemp
  for (const sys::DiskStats& r : reading) {
    auto it = diskStatsMap_.find(r.Device);
    // Compares whole seconds of TS: readings at 10.1 and 10.9 count as the same, 10.9 and 11.0 do
    // not. The lookup comes before operator[] below, which would create an empty pair.
    const bool sameSecond = it != diskStatsMap_.end() && it->second[0] &&
                            unixSecond(r.TS) == unixSecond(it->second[0]->TS);
    DiskPair& pair = diskStatsMap_[r.Device];
    if (!sameSecond) {
      // The newest reading moves back before it is replaced. For a new device slot 0 is still
      // empty, so slot 1 stays empty too until a second reading arrives.
      pair[1] = std::move(pair[0]);
      pair[0] = r;
    }
    // Copies the pair even when this reading was dropped as a repeat, so that the rebuilt table
    // keeps the device's history.
    if (rebuild) rebuilt[r.Device] = pair;
  }
  if (rebuild) diskStatsMap_ = std::move(rebuilt);
}

std::map<std::string, DiskPair> DiskHistory::Snapshot() const {
  std::shared_lock lock(dsLock_);
  return diskStatsMap_;
}

std::vector<DiskFigures> DiskHistory::Figures() const {
  std::vector<DiskFigures> out;
  std::shared_lock lock(dsLock_);
  out.reserve(diskStatsMap_.size());
  for (const auto& [device, pair] : diskStatsMap_) {
    if (!pair[0] || !pair[1]) continue;
    const sys::DiskStats &n = *pair[0], &p = *pair[1];
    // The values fill DiskFigures by position, and nearly all are uint64_t, so a swapped pair
    // would compile unnoticed; keep the order of the struct's fields.
    out.push_back({device, IOTS(n, p), IOMsecTotal(n, p), IOReadSectors(n, p), IOWriteSectors(n, p),
                   IOReadRequests(n, p), IOWriteRequests(n, p), IOAwait(n, p), IOReadMerged(n, p),
                   IOWriteMerged(n, p)});
  }
  return out;
}

// Here and in the differences below the newer reading comes first; the subtraction is unsigned, so
// swapped arguments would wrap to a huge value.
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.ReadSectors - p.ReadSectors;
}
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteSectors - p.WriteSectors;
}
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.ReadRequests - p.ReadRequests;
}
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteRequests - p.WriteRequests;
}
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.ReadMerged - p.ReadMerged;
}
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteMerged - p.WriteMerged;
}
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.MsecTotal - p.MsecTotal;
}
// Adds read and write time and divides by the requests of both kinds: 60 ms and 33 ms over 10
// reads and 5 writes give 93 / 15 = 6. The check for zero requests also prevents an integer
// division by zero.
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return ((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / requests;
}
// Measures with the Steady stamps, not the TS that Push compares. The clamp is done on the signed
// count, because a negative one cast to uint64_t would become enormous.
uint64_t IOTS(const sys::DiskStats& n, const sys::DiskStats& p) {
  return static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(n.Steady - p.Steady).count()));
}

uint64_t IODelta(const DiskHistory& history, const std::string& device, IODiff fn) {
  const auto table = history.Snapshot();
  auto it = table.find(device);
  // Testing slot 1 is enough, since Push fills it only from a filled slot 0.
  if (it == table.end() || !it->second[1]) return 0;
  return fn(*it->second[0], *it->second[1]);
}

base::Status UpdateDiskStats(DiskHistory& history, const base::Root& root, std::string_view release,
                             const base::Clock& clock) {
  auto reading = sys::ListDiskStats(root, release, clock);
  if (!reading.ok()) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.error());
    return reading.status();
  }
  history.Push(reading.value());
  return base::Status::Ok();
}

std::map<std::string, DiskPair> GetDiskStats(const DiskHistory& history) {
  return history.Snapshot();
}

Items IOStatsMetrics(const DiskHistory& history, const config::WhiteBlackList& lists,
                     metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  const auto& white =
      sys::RegexpList::ForPass(lists.WhiteList, "collector.diskstats.deviceName.whitelist");
  const auto& black =
      sys::RegexpList::ForPass(lists.BlackList, "collector.diskstats.deviceName.blacklist");
  for (const DiskFigures& f : history.Figures()) {
    if (!sys::CheckRegexpList(f.device, white, true) ||
        !sys::CheckRegexpList(f.device, black, false)) {
      continue;
    }
    // Truncated, so 1900 ms counts as 1 second. An interval below 1000 ms gives 0 and is skipped,
    // which also protects the divisions below.
    const uint64_t a = f.elapsedMs / 1000;  // whole seconds
    if (a == 0) continue;
    // Works on milliseconds, not on the truncated seconds: 250 busy of 1000 gives 25. Busy time
    // can slightly exceed the measured interval, so the result is capped at 100.
    const double util = f.ioMs > f.elapsedMs
                            ? 100
                            : static_cast<double>(f.ioMs) / static_cast<double>(f.elapsedMs) * 100;
    // /proc/diskstats counts sectors of 512 bytes. The integer division comes first and drops the
    // remainder: 2051 sectors in 2 seconds become 1025 per second, or 524800 bytes.
    const double readBytes = static_cast<double>(f.readSectors / a * 512);
    const double writeBytes = static_cast<double>(f.writeSectors / a * 512);
    const std::vector<std::string> tags{"device=" + f.device};
    const std::pair<const define::Metric&, double> rows[] = {
        {define::DiskIoRead, readBytes},
        {define::DiskIoWrite, writeBytes},
        {define::DiskIoReadReq, static_cast<double>(f.reads / a)},
        {define::DiskIoWriteReq, static_cast<double>(f.writes / a)},
        {define::DiskIoWait, static_cast<double>(f.await / a)},
        {define::DiskIoRrqm, static_cast<double>(f.readMerged / a)},
        {define::DiskIoWrqm, static_cast<double>(f.writeMerged / a)},
        {define::DiskIoUtil, util},
    };
    for (const auto& [entry, value] : rows) {
      out.push_back(define::NewMetricValue(entry.Name, "gauge", tags, value));
    }
    // The two request gauges show the count over the whole interval, while the samples are per
    // second: 300 reads in 2 seconds give a gauge of 300 and a sample of 150.
    gauges.disk_io_read_requests.WithLabels({f.device}).Set(static_cast<double>(f.reads));
    gauges.disk_io_write_requests.WithLabels({f.device}).Set(static_cast<double>(f.writes));
    gauges.disk_io_util.WithLabels({f.device}).Set(util);
    gauges.disk_io_read_bytes.WithLabels({f.device}).Set(readBytes);
    gauges.disk_io_write_bytes.WithLabels({f.device}).Set(writeBytes);
  }
  return out;
}

}  // namespace agent::funcs
