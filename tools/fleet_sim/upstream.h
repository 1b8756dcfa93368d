// The transfer service as the fleet sees it: a capacity in requests and in samples per second,
// a latency that grows as a second's capacity fills, refusal (the UNAVAILABLE of an overloaded
// server) beyond it, and outages during which every request fails. It counts what is offered,
// accepted and refused in each simulated second, and which samples of each agent it accepted,
// so that samples lost and samples delivered twice can be told apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "define/metric_value.h"
#include "grpc/outcome.h"

namespace agent::fleet_sim {

// The capacity is two token buckets, one for requests and one for samples, filled at the rate
// per second up to a depth of burstSeconds of it (never less than one request of the largest
// size, so that every request can pass once the bucket is full).
struct UpstreamOptions {
  double capacityRps = 1000;  // requests accepted per second, on average
  double capacitySps = 1e6;   // samples accepted per second, on average
  double burstSeconds = 2;
  double largestRequest = 1000;  // samples: a resent chunk
  std::chrono::milliseconds baseLatency{5};
  std::chrono::milliseconds refusalLatency{1};
  // An outage: every request from start (inclusive) to end (exclusive) fails. refused: at once,
  // as a closed port answers; otherwise the call hangs until the agent's time-out.
  base::Clock::SteadyPoint outageStart{}, outageEnd{};
  bool outageRefuses = true;
  std::chrono::milliseconds sendTimeout{10'000};
  // The service as `instances` instances sharing the capacity evenly, agent a on instance
  // a % instances. With leaves set, instance 0 leaves at outageStart for good (the outage
  // window then concerns it alone), and its agents move to the others (a on 1 + a % (K - 1))
  // at outageEnd: the watch told them and their new connections are up.
  size_t instances = 1;
  bool leaves = false;
};

struct SecondCounts {
  uint64_t offeredRequests = 0, offeredSamples = 0;
  uint64_t acceptedRequests = 0, acceptedSamples = 0;
  uint64_t refusedRequests = 0, refusedSamples = 0;
};

class Upstream {
 public:
  Upstream(UpstreamOptions options, size_t agents);

  struct Answer {
    grpc::SendOutcome outcome;
    base::Clock::Duration latency;
  };
  // One request of agent a at time now. Every sample's value is its agent's sequence number.
  Answer Request(size_t a, const std::vector<define::MetricValue>& batch,
                 base::Clock::SteadyPoint now);

  // The counts of the second under way, then a fresh second.
  SecondCounts TakeSecond();
  // Distinct samples accepted, and samples accepted again.
  uint64_t UniqueAccepted() const { return unique_; }
  uint64_t Duplicates() const { return duplicates_; }

 private:
  void accept(size_t a, const std::vector<define::MetricValue>& batch);

  const UpstreamOptions options_;
  struct Bucket {
    double rate, depth, level;
    base::Clock::SteadyPoint at;
    void Fill(base::Clock::SteadyPoint now);
  };
  struct Instance {
    Bucket requests, samples;
  };
  SecondCounts second_;
  std::vector<Instance> instances_;
  std::vector<std::vector<uint64_t>> seen_;  // per agent, a bit per sequence number
  uint64_t unique_ = 0, duplicates_ = 0;
};

}  // namespace agent::fleet_sim
