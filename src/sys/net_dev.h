// Reads /proc/net/dev into per-interface counters, with the link speed of /sys/class/net for
// the utilisation figures; parsing is split out for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/status.h"

namespace agent::sys {

// One interface line of /proc/net/dev at one moment.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0, InFifoErrs = 0, InFrameErrs = 0,
          InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0, OutFifoErrs = 0,
          OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;
  // Cumulative bytes scaled by the link speed: bytes x 8 x 100 / (speed in bit/s); only their
  // differences mean something (percent of the link times seconds). 0 without a known speed.
  double InPercent = 0, OutPercent = 0;
  base::Clock::TimePoint TS;  // when the record was made
  // The same moment on the monotonic clock: elapsed times come from it.
  base::Clock::SteadyPoint Steady;
};

// The interfaces of a /proc/net/dev text whose name begins with one of prefixes (every one when
// prefixes is empty), leaving out lines without 16 counters and interfaces that never carried a
// packet (received and sent packets both "0"). A counter that does not parse, or a received and
// sent pair whose total does not fit 64 bits, is an error for the whole text. Speeds are not
// applied.
base::Result<std::vector<NetIf>> ParseNetDev(std::string_view text,
                                             const std::vector<std::string>& prefixes);
// Applies a link speed in Mbit/s to the record's utilisation figures; a speed below 1 (unknown,
// as virtual links report it with -1) leaves them 0.
void ApplySpeed(NetIf& nif, int64_t speedMbps);
// Reads root's /proc/net/dev and each kept interface's /sys/class/net/<name>/speed, stamping
// every record with clock's time.
base::Result<std::vector<NetIf>> NetIfs(const base::Root& root,
                                        const std::vector<std::string>& prefixes,
                                        const base::Clock& clock);

}  // namespace agent::sys
