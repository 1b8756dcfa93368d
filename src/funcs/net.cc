// Network-interface collector and its history.
#include "funcs/net.h"

#include <chrono>
#include <mutex>

#include "define/metric_value.h"
#include "log/log.h"

namespace agent::funcs {

// Keeps the two newest readings of each network interface and turns their differences into samples
// and gauges. UpdateIfStats takes a reading and pushes it here; NetMetrics and NetDelta later work
// on a copy from Snapshot, so producer and readers meet only in the locked table. An interface
// needs two successive pushes before it yields figures. The small difference functions share one
// signature, so NetDelta can take one as an argument.
void NetHistory::Push(const std::vector<sys::NetIf>& reading) {
  // The exclusive lock covers the whole rebuild, because the old pairs are moved from below and a
  // reader must not see them half emptied.
  std::unique_lock lock(isLock_);
  // Interfaces absent from the reading (a veth or tap that went away) leave the table.
  std::map<std::string, std::array<std::optional<sys::NetIf>, 2>> next;
  for (const sys::NetIf& n : reading) {
    auto& pair = next[n.Iface];
    // The old newest reading becomes the previous one. An interface missing from one push loses
    // its pair, so on return it starts with an empty second slot and needs another push before it
    // has a difference.
    if (auto it = ifaceStatsMap_.find(n.Iface); it != ifaceStatsMap_.end()) {
      pair[1] = std::move(it->second[0]);
    }
    pair[0] = n;
  }
  ifaceStatsMap_ = std::move(next);
}

// Takes the lock shared, so several readers can copy at once while a push waits.
std::map<std::string, std::array<std::optional<sys::NetIf>, 2>> NetHistory::Snapshot() const {
  std::shared_lock lock(isLock_);
  return ifaceStatsMap_;
}

int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p) { return n.InBytes - p.InBytes; }
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p) { return n.OutBytes - p.OutBytes; }
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p) {
  return n.InPackages - p.InPackages;
}
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p) {
  return n.OutPackages - p.OutPackages;
}
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p) { return n.InErrors - p.InErrors; }
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p) { return n.OutErrors - p.OutErrors; }
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p) { return n.InDropped - p.InDropped; }
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p) {
  return n.OutDropped - p.OutDropped;
}
// Uses the steady times, so a wall-clock change does not distort the period. The cast truncates:
// 1.9 s gives 1 and 0.9 s gives 0.
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.Steady - p.Steady).count();
}

int64_t NetDelta(const NetHistory& history, const std::string& iface, NetDiff fn) {
  const auto table = history.Snapshot();
  auto it = table.find(iface);
  // Testing the second slot is enough, since Push fills the first for each entry it creates.
  if (it == table.end() || !it->second[1]) return 0;
  return fn(*it->second[0], *it->second[1]);
}

base::Status UpdateIfStats(NetHistory& history, const base::Root& root,
                           const std::vector<std::string>& prefixes, const base::Clock& clock) {
  auto reading = sys::NetIfs(root, prefixes, clock);
  // Returning before Push matters: pushing an empty reading would drop every interface from the
  // table.
  if (!reading.ok()) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.error());
    return reading.status();
  }
  history.Push(reading.value());
  return base::Status::Ok();
}

Items NetMetrics(const NetHistory& history, metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  // A copy made under the lock: the whole run sees one state of the table, and no lock is held
  // while the gauges are set.
  for (const auto& [name, pair] : history.Snapshot()) {
    // Read once so far, so there is nothing to subtract.
    if (!pair[1]) continue;
    const sys::NetIf &n = *pair[0], &p = *pair[1];
    const int64_t seconds = NetTS(n, p);
    if (seconds <= 0) continue;  // no rate over less than a second
    // Divisor for the per-second figures: 3,000,000 bytes over 15 s gives 200,000 bytes per
    // second.
    const double dt = static_cast<double>(seconds);
    const double inBytes = static_cast<double>(NetInBytes(n, p)) / dt;
    const double outBytes = static_cast<double>(NetOutBytes(n, p)) / dt;
    const double inPercent = (n.InPercent - p.InPercent) / dt;
    const double outPercent = (n.OutPercent - p.OutPercent) / dt;
    const int64_t inPackets = NetInPackages(n, p), outPackets = NetOutPackages(n, p);
    const int64_t inDropped = NetInDropped(n, p), outDropped = NetOutDropped(n, p);
    const bool vent = name.find("vent") != std::string::npos;
    const std::vector<std::string> tags{"iface=" + name};
    auto add = [&](const char* metric, double value) {
      out.push_back(define::NewMetricValue(metric, "gauge", tags, value));
    };
    add("sys.host.net.in.bytes", inBytes);
    add("sys.host.net.out.bytes", outBytes);
    add("sys.host.net.in.packets", static_cast<double>(inPackets) / dt);
    add("sys.host.net.out.packets", static_cast<double>(outPackets) / dt);
    add("sys.host.net.in.errors", static_cast<double>(NetInErrors(n, p)) / dt);
    add("sys.host.net.out.errors", static_cast<double>(NetOutErrors(n, p)) / dt);
    // Dropped packets go out as the count between the two readings, not divided by the seconds as
    // errors and packets are.
    add("sys.host.net.in.dropped", static_cast<double>(inDropped));
    add("sys.host.net.out.dropped", static_cast<double>(outDropped));
    // The name test affects the samples alone; the percent gauges below are set for these
    // interfaces too.
    if (!vent) {
      add("sys.host.net.in.percent", inPercent);
      add("sys.host.net.out.percent", outPercent);
    }
    // The zero test prevents an integer division by zero. The division is done on integers, so the
    // share is a whole percent rounded toward zero: 7 dropped against 200 packets gives 3.
    add("sys.host.net.in.dropped.percent",
        inPackets == 0 ? 0 : static_cast<double>(inDropped * 100 / inPackets));
    add("sys.host.net.out.dropped.percent",
        outPackets == 0 ? 0 : static_cast<double>(outDropped * 100 / outPackets));
    gauges.net_in_bytes.WithLabels({name}).Set(inBytes);
    gauges.net_out_bytes.WithLabels({name}).Set(outBytes);
    gauges.net_in_percent.WithLabels({name}).Set(inPercent);
    gauges.net_out_percent.WithLabels({name}).Set(outPercent);
  }
  return out;
}

}  // namespace agent::funcs
