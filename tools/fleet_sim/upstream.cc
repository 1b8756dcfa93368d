// Capacity per second, latency with load, outage and the record of accepted samples.
#include "upstream.h"

#include <algorithm>
#include <cmath>

namespace agent::fleet_sim {

// Each instance gets an even share of both rates, and its buckets start full. With 1,000 requests
// a second, 4 instances and a 2 s burst, each request bucket fills at 250 a second to a depth of
// 500.
Upstream::Upstream(UpstreamOptions o, size_t agents) : options_(o), seen_(agents) {
  const size_t k = std::max<size_t>(o.instances, 1);
  const double rps = o.capacityRps / static_cast<double>(k);
  const double sps = o.capacitySps / static_cast<double>(k);
  for (size_t i = 0; i < k; ++i) {
    Instance in{{rps, std::max(rps * o.burstSeconds, 1.0), 0, {}},
                {sps, std::max(sps * o.burstSeconds, o.largestRequest), 0, {}}};
    in.requests.level = in.requests.depth;
    in.samples.level = in.samples.depth;
    instances_.push_back(in);
  }
}

void Upstream::Bucket::Fill(base::Clock::SteadyPoint now) {
  // The first call only sets the time, or the whole span since the clock's epoch would count. At
  // 250 a second and a depth of 500, a level of 100 becomes 350 after 1 s and stops at 500 after 2
  // s.
  if (at == base::Clock::SteadyPoint{}) at = now;
  level = std::min(depth, level + rate * std::chrono::duration<double>(now - at).count());
  at = now;
}

Upstream::Answer Upstream::Request(size_t a, const std::vector<define::MetricValue>& batch,
                                   base::Clock::SteadyPoint now) {
  const uint64_t n = batch.size();
  second_.offeredRequests += 1;
  second_.offeredSamples += n;
  auto refuse = [&](base::Clock::Duration latency) {
    second_.refusedRequests += 1;
    second_.refusedSamples += n;
    return Answer{grpc::SendOutcome::kTransient, latency};
  };
  const size_t k = instances_.size();
  size_t at = a % k;
  const bool down = now >= options_.outageStart && now < options_.outageEnd;
  // With leaves, the outage concerns instance 0 alone, whose agents go elsewhere after it.
  const bool left = options_.leaves && k > 1 && at == 0 && now >= options_.outageStart;
  if (down && (!options_.leaves || left)) {
    return refuse(options_.outageRefuses ? base::Clock::Duration(options_.refusalLatency)
                                         : base::Clock::Duration(options_.sendTimeout));
  }
  // The outage is over by here, as the refusal above has returned otherwise. With 4 instances,
  // agents 0, 4 and 8 go to instances 1, 2 and 3.
  if (left) at = 1 + a % (k - 1);  // moved
  Bucket& requests = instances_[at].requests;
  Bucket& samples = instances_[at].samples;
  requests.Fill(now);
  samples.Fill(now);
  // Both buckets must suffice before either is drawn on, so a refused request uses up no capacity.
  if (requests.level < 1 || samples.level < static_cast<double>(n)) {
    return refuse(options_.refusalLatency);
  }
  requests.level -= 1;
  samples.level -= static_cast<double>(n);
  second_.acceptedRequests += 1;
  second_.acceptedSamples += n;
  accept(a, batch);
  // Queueing: the latency grows as 1 / (1 - load), load being how much of the buckets is used.
  const double load = std::min(
      0.95, std::max(1 - requests.level / requests.depth, 1 - samples.level / samples.depth));
  const auto latency = std::chrono::duration_cast<base::Clock::Duration>(
      std::chrono::duration<double, std::milli>(options_.baseLatency.count() / (1.0 - load)));
  return Answer{grpc::SendOutcome::kOk, latency};
}

void Upstream::accept(size_t a, const std::vector<define::MetricValue>& batch) {
  auto& bits = seen_[a];
  for (const auto& v : batch) {
    const auto seq = static_cast<uint64_t>(v.Value);
    // Sequence number 130 is bit 2 of word 2. Growing to at least double the size keeps
    // reallocation rare.
    const size_t word = seq / 64;
    if (word >= bits.size()) bits.resize(std::max(word + 1, bits.size() * 2), 0);
    const uint64_t bit = uint64_t{1} << (seq % 64);
    if (bits[word] & bit) {
      ++duplicates_;
    } else {
      bits[word] |= bit;
      ++unique_;
    }
  }
}

SecondCounts Upstream::TakeSecond() {
  SecondCounts s = second_;
  second_ = {};
  return s;
}

}  // namespace agent::fleet_sim
