// A fleet of agents' delivery paths on one simulated clock: each agent has the production send
// queue and batcher, spool and resender, fed by a collection stream of its own, and sends
// through the simulated transfer service. Run drives it through a steady phase, an outage and
// the recovery, and reports each simulated second and a summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "upstream.h"

namespace agent::fleet_sim {

struct FleetOptions {
  size_t agents = 100;
  int64_t outageSeconds = 600;
  int64_t steadySeconds = 120;       // before the outage (the first 20 s are not measured)
  int64_t samplesPerPass = 34;       // one pass a second per agent
  std::string metric = "fleet.sim";  // the samples' name; empty: none (40-byte spool lines)
  int64_t packageSize = 500;         // package.size
  int64_t packageFrequency = 10;     // package.frequency
  int64_t queueLen = 100000;         // package.queuelen
  int64_t splitTime = 60;            // resend.splittime
  int64_t retentionTime = 86400;     // resend.retentiontime
  bool spool = true;                 // resend.enabled
  double resendRate = 0;             // records a second each resender sends at most; 0: no bound
  // Capacity of the transfer service; 0: this multiple of the steady load.
  double capacityRps = 0, capacitySps = 0, capacityHeadroom = 2;
  bool outageRefuses = true;
  // The service as this many instances sharing the capacity; with leave, the outage is one
  // instance leaving for good: its agents are refused for outageSeconds (the watch firing and
  // a new connection), then go to the others.
  size_t instances = 1;
  bool leave = false;
  // Spool directories are walked every this many simulated seconds.
  int64_t spoolEvery = 5;
  // The run ends this long after the outage at the latest, drained or not.
  int64_t maxAfterSeconds = 7200;
  uint64_t seed = 1;
  // The fleet runs in this many shares, each on a thread of its own with its share of the
  // agents and of the service's capacity, all stepped second by second together.
  size_t shards = 1;
  std::string dir;  // where the agents' spool directories go (emptied first)
};

struct SecondRow {
  int64_t t = 0;  // simulated seconds from the start
  SecondCounts counts;
  int64_t spoolBytes = -1;  // -1: not walked this second
};

struct Summary {
  size_t agents = 0;
  int64_t outageSeconds = 0;
  size_t instances = 1;
  bool leave = false;
  double capacityRps = 0, capacitySps = 0;
  double steadyRps = 0;
  double peakRps = 0, peakRatio = 0;  // highest 10-second mean after the outage
  double peakSecondRps = 0;           // highest single second after the outage
  int64_t drainSeconds = -1;          // from the outage's end to every spool empty; -1: never
  uint64_t produced = 0, delivered = 0, duplicates = 0, lost = 0;
  int64_t peakSpoolBytes = 0;
  double wallSeconds = 0;
};

// Runs the fleet; each finished second goes to row (when set) as it is done.
Summary RunFleet(const FleetOptions& options,
                 const std::function<void(const SecondRow&)>& row = {});

// The summary as one line of JSON.
std::string SummaryJson(const Summary& s);

}  // namespace agent::fleet_sim
