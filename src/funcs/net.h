// The network-interface collector: per interface, byte, packet, error and drop rates, link
// utilisation and drop shares over the last refresh period, from a history of the last two
// /proc/net/dev readings that the scheduler's refresher keeps current.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/status.h"
#include "funcs/collector.h"
#include "metrics/gauges.h"
#include "sys/net_dev.h"

namespace agent::funcs {

// The last two readings of every interface seen (newest first; the second absent until it has
// been read twice). Interfaces that vanish keep their last pair. Thread-safe: one refresher
// pushes, collectors read.
class NetHistory {
 public:
  // Each interface of the reading becomes the newest of its pair; interfaces the reading does
  // not hold leave the table.
  void Push(const std::vector<sys::NetIf>& reading);
  // A copy of the table, made under the lock.
  std::map<std::string, std::array<std::optional<sys::NetIf>, 2>> Snapshot() const;

 private:
  mutable std::shared_mutex isLock_;  // guards ifaceStatsMap_
  std::map<std::string, std::array<std::optional<sys::NetIf>, 2>> ifaceStatsMap_;
};

// A difference of the two readings of one interface: newest minus previous.
using NetDiff = int64_t (*)(const sys::NetIf& now, const sys::NetIf& prev);
int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p);
// Whole seconds between the two readings.
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p);
// fn over the interface's pair; 0 when it is unknown or was read only once.
int64_t NetDelta(const NetHistory& history, const std::string& iface, NetDiff fn);

// Reads the interfaces of prefixes (every one when empty) and pushes them into history. A failed
// reading is logged (ERROR) and returned; the history keeps its pairs.
base::Status UpdateIfStats(NetHistory& history, const base::Root& root,
                           const std::vector<std::string>& prefixes, const base::Clock& clock);

// The collector of the interval.net group: twelve samples per interface with two readings (ten
// when its name holds "vent", which leaves out the utilisation), and the interface gauges set
// to the unrounded rates. Interfaces whose two readings are not a second apart are left out.
Items NetMetrics(const NetHistory& history, metrics::GaugeSet& gauges);

}  // namespace agent::funcs
