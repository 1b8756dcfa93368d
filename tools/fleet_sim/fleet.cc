// The fleet's agents, their collection streams, the driver of the simulated clock and the
// figures of a run.
#include "fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "base/loop.h"
#include "cache/delivery_counters.h"
#include "cache/receive_data.h"
#include "cache/spool.h"
#include "config/config.h"
#include "fibers.h"
#include "metrics/gauges.h"
#include "sys/dir_size.h"

namespace agent::fleet_sim {
namespace {

using namespace std::chrono_literals;
using Steady = base::Clock::SteadyPoint;

// The sender of one agent: its requests go to the shared upstream, and the call takes the
// upstream's latency on the simulated clock.
class AgentSender final : public cache::Sender {
 public:
  AgentSender(size_t id, Upstream& up, FiberClock& clock) : id_(id), up_(up), clock_(clock) {}
  grpc::SendOutcome Update(const std::vector<define::MetricValue>& batch, int) override {
    const auto answer = up_.Request(id_, batch, clock_.Steady());
    clock_.SleepFor(answer.latency);
    return answer.outcome;
  }
  grpc::SendOutcome UpdateGray(const std::vector<define::MetricValue>&) override {
    return grpc::SendOutcome::kTransient;  // no gray service in the simulation
  }

 private:
  const size_t id_;
  Upstream& up_;
  FiberClock& clock_;
};

// One agent's delivery path, built as the agent builds it at start-up.
struct Agent {
  Agent(size_t id, const std::string& dir, Upstream& up, FiberClock& clock,
        std::function<int64_t(int64_t)> rand, metrics::GaugeSet& gauges, double resendRate)
      : sender(id, up, clock), dir(dir) {
    env.clock = &clock;
    env.rand = std::move(rand);
    env.pauseUnit = 1s;
    env.sender = &sender;
    env.counters = &counters;
    env.gauges = &gauges;
    env.resendRate = resendRate;
    env.dataDir = dir;
    env.dataDirGray = dir + "-gray";
    spool = std::make_unique<cache::Spool>(env);
  }

  AgentSender sender;
  cache::DeliveryCounters counters;
  cache::DeliveryEnv env;
  std::string dir;
  std::unique_ptr<cache::Spool> spool;
  std::unique_ptr<cache::ReceiveData> queue;
  std::unique_ptr<cache::Resender> resender;
  uint64_t produced = 0;  // the next sequence number
  // The spool at the last walk, and the batches spooled by then: an agent whose spool was empty
  // and has spooled nothing since is not walked again.
  int64_t spoolBytes = 0;
  uint64_t spoolStores = 0;
};

void publishConfig(const FleetOptions& o) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Package.Size = o.packageSize;
  cfg->Package.Frequency = o.packageFrequency;
  cfg->Package.QueueLen = o.queueLen;
  cfg->Resender.Enabled = o.spool;
  cfg->Resender.SplitTime = o.splitTime;
  cfg->Resender.RetentionTime = o.retentionTime;
  cfg->Transfer.Enabled = true;
  config::Publish(cfg);
}

// What the files in dir hold: the walk behind the agent's own spool-size figure, less the
// directory's own size. 0 before the directory is made.
int64_t filesBytes(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return 0;
  auto size = sys::ApparentSize(dir);
  return size.ok() ? static_cast<int64_t>(size->Bytes) - st.st_size : 0;
}

// The highest mean over `width` consecutive values from `from` on.
double peakMean(const std::vector<double>& v, size_t from, size_t width) {
  double best = 0, sum = 0;
  for (size_t i = from; i < v.size(); ++i) {
    sum += v[i];
    if (i >= from + width) sum -= v[i - width];
    if (i + 1 >= from + width) best = std::max(best, sum / static_cast<double>(width));
  }
  return best;
}

// A share of the fleet on a clock, a loop and fibers of its own, against its share of the
// service: one thread steps it second by second, in step with the other shares.
class Shard {
 public:
  Shard(const FleetOptions& o, size_t first, size_t count, UpstreamOptions uo, uint64_t seed)
      : o_(o),
        clock_(fibers_, base::Clock::TimePoint(std::chrono::seconds(1'700'000'000))),
        loop_(clock_),
        pool_(fibers_),
        rng_(seed),
        up_(scaled(uo, clock_.Start(), static_cast<double>(count) / static_cast<double>(o.agents)),
            count),
        boundary_(clock_.Start()) {
    auto rand = [this](int64_t n) -> int64_t {
      return n <= 0 ? 0 : static_cast<int64_t>(rng_() % static_cast<uint64_t>(n));
    };
    agents_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      agents_.push_back(std::make_unique<Agent>(i, o.dir + "/" + std::to_string(first + i), up_,
                                                clock_, rand, gauges_, o.resendRate));
      Agent& a = *agents_.back();
      // Agents of a fleet were started at different moments: their batch timers' grids and
      // collection passes fall anywhere in the period.
      const auto offset = std::chrono::milliseconds(rand(o.packageFrequency * 1000));
      loop_.At(clock_.Start() + offset, [this, &a, rand] {
        a.queue = std::make_unique<cache::ReceiveData>(o_.queueLen, *a.spool, pool_, a.env);
        a.queue->StoreMetricValue(loop_);
        a.queue->PackageDataTimer(o_.packageFrequency, loop_);
        a.resender = std::make_unique<cache::Resender>(*a.spool, a.dir, cache::Path::kPlain);
        a.resender->FillPointTimer(loop_, pool_);
        loop_.After(std::chrono::milliseconds(rand(1000)), [this, &a] { pass(a); });
      });
    }
  }

  ~Shard() {
    if (fibers_.Live() == 0) {
      // Nothing under way: the agents go as an agent's objects go at its exit.
      for (auto& a : agents_) {
        a->resender.reset();
        a->queue.reset();
      }
      agents_.clear();
    } else {
      // A send still under way would be waited for, but only the driver runs it: the agents
      // stay (reachable, so a leak check does not count them), their stacks with them.
      static auto* kept = new std::vector<std::unique_ptr<Agent>>();
      for (auto& a : agents_) kept->push_back(std::move(a));
      (void)fibers_.Keep();
    }
  }

  // Runs everything due before the next second, then moves the clock to it; with walk, also
  // walks the spools. Returns whether nothing is under way at that second.
  bool Second(bool walk) {
    boundary_ += 1s;
    for (;;) {
      size_t ran;
      do {
        ran = loop_.RunDue();
        ran += fibers_.RunDue(clock_.Steady());
      } while (ran > 0);
      Steady next = boundary_;
      if (auto l = loop_.Next()) next = std::min(next, *l);
      if (auto f = fibers_.NextWake()) next = std::min(next, *f);
      if (next >= boundary_) break;
      clock_.Set(std::max(next, clock_.Steady()));
    }
    clock_.Set(boundary_);
    counts_ = up_.TakeSecond();
    if (walk) spoolBytes_ = walkSpools();
    return fibers_.Live() == 0;
  }

  const SecondCounts& counts() const { return counts_; }
  int64_t spoolBytes() const { return spoolBytes_; }
  void StopProducing() { producing_ = false; }
  uint64_t Produced() const {
    uint64_t n = 0;
    for (const auto& a : agents_) n += a->produced;
    return n;
  }
  const Upstream& upstream() const { return up_; }

 private:
  static UpstreamOptions scaled(UpstreamOptions uo, Steady start, double share) {
    uo.capacityRps *= share;
    uo.capacitySps *= share;
    uo.outageStart = start + (uo.outageStart - Steady{});
    uo.outageEnd = start + (uo.outageEnd - Steady{});
    return uo;
  }

  void pass(Agent& a) {
    if (!producing_) return;
    std::vector<define::MetricValue> batch(static_cast<size_t>(o_.samplesPerPass));
    const int64_t now = clock_.NowUnix();
    for (auto& v : batch) {
      v.Metric = o_.metric;
      v.Value = static_cast<double>(a.produced++);
      v.Timestamp = now;
    }
    a.queue->Offer(std::move(batch), [] {});
    loop_.After(1s, [this, &a] { pass(a); });
  }

  int64_t walkSpools() {
    int64_t bytes = 0;
    for (const auto& a : agents_) {
      const uint64_t stores = a->spool->Stores();
      if (a->spoolBytes > 0 || stores != a->spoolStores) {
        a->spoolBytes = filesBytes(a->dir);
        a->spoolStores = stores;
      }
      bytes += a->spoolBytes;
    }
    return bytes;
  }

  const FleetOptions& o_;
  Fibers fibers_;
  FiberClock clock_;
  base::ManualLoop loop_;
  FiberExecutor pool_;
  std::mt19937_64 rng_;
  metrics::GaugeSet gauges_;
  Upstream up_;
  std::vector<std::unique_ptr<Agent>> agents_;
  Steady boundary_;
  bool producing_ = true;
  SecondCounts counts_;
  int64_t spoolBytes_ = 0;
};

// Steps every shard through one second on threads of their own (the caller's for the first).
class Stepper {
 public:
  explicit Stepper(std::vector<std::unique_ptr<Shard>>& shards)
      : shards_(shards), idle_(shards.size()), start_(shards.size()), end_(shards.size()) {
    for (size_t i = 1; i < shards_.size(); ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~Stepper() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  // Returns whether no shard has anything under way.
  bool Second(bool walk) {
    walk_ = walk;
    start_.arrive_and_wait();
    idle_[0] = shards_[0]->Second(walk);
    end_.arrive_and_wait();
    return std::all_of(idle_.begin(), idle_.end(), [](char c) { return c != 0; });
  }

 private:
  void serve(size_t i) {
    for (;;) {
      start_.arrive_and_wait();
      if (quit_) return;
      idle_[i] = shards_[i]->Second(walk_);
      end_.arrive_and_wait();
    }
  }

  std::vector<std::unique_ptr<Shard>>& shards_;
  // Written by the driver before the start of a round, read by the shards' threads after it;
  // idle_ the other way round across its end.
  bool walk_ = false, quit_ = false;
  std::vector<char> idle_;
  std::barrier<> start_, end_;
  std::vector<std::thread> threads_;
};

}  // namespace

Summary RunFleet(const FleetOptions& o, const std::function<void(const SecondRow&)>& row) {
  const auto wallStart = std::chrono::steady_clock::now();
  publishConfig(o);
  std::error_code ec;
  std::filesystem::remove_all(o.dir, ec);
  std::filesystem::create_directories(o.dir);
  ::chmod(o.dir.c_str(), 0755);

  // Steady load: every agent sends one batch a period (a full batch sooner).
  const double perAgentSps = static_cast<double>(o.samplesPerPass);
  const double perAgentRps =
      std::max(1.0 / static_cast<double>(o.packageFrequency),
               perAgentSps / static_cast<double>(std::max<int64_t>(o.packageSize, 1)));
  const double n = static_cast<double>(o.agents);
  UpstreamOptions uo;  // times from the start; each shard moves them onto its clock
  uo.capacityRps = o.capacityRps > 0 ? o.capacityRps : o.capacityHeadroom * n * perAgentRps;
  uo.capacitySps = o.capacitySps > 0 ? o.capacitySps : o.capacityHeadroom * n * perAgentSps;
  uo.outageStart = Steady{} + std::chrono::seconds(o.steadySeconds);
  uo.outageEnd = uo.outageStart + std::chrono::seconds(o.outageSeconds);
  uo.outageRefuses = o.outageRefuses;
  uo.instances = o.instances;
  uo.leaves = o.leave && o.instances > 1;

  const size_t shardCount = std::clamp<size_t>(o.shards, 1, o.agents);
  std::vector<std::unique_ptr<Shard>> shards;
  for (size_t k = 0, first = 0; k < shardCount; ++k) {
    const size_t count = o.agents / shardCount + (k < o.agents % shardCount ? 1 : 0);
    shards.push_back(std::make_unique<Shard>(o, first, count, uo, o.seed + 7919 * k));
    first += count;
  }

  Summary s;
  s.agents = o.agents;
  s.outageSeconds = o.outageSeconds;
  s.instances = o.instances;
  s.leave = uo.leaves;
  s.capacityRps = uo.capacityRps;
  s.capacitySps = uo.capacitySps;
  std::vector<double> offered;  // requests per second
  const int64_t outageEnd = o.steadySeconds + o.outageSeconds;
  const int64_t quietNeeded = 2 * o.splitTime + 60;  // empty this long: drained for good
  int64_t lastNonEmpty = -1, firstEmptyAfter = -1, stopAt = -1;
  {
    Stepper stepper(shards);
    for (int64_t t = 1;; ++t) {
      const bool walk = t % o.spoolEvery == 0;
      const bool idle = stepper.Second(walk);
      SecondRow r;
      r.t = t;
      for (const auto& sh : shards) {
        const SecondCounts& c = sh->counts();
        r.counts.offeredRequests += c.offeredRequests;
        r.counts.offeredSamples += c.offeredSamples;
        r.counts.acceptedRequests += c.acceptedRequests;
        r.counts.acceptedSamples += c.acceptedSamples;
        r.counts.refusedRequests += c.refusedRequests;
        r.counts.refusedSamples += c.refusedSamples;
      }
      offered.push_back(static_cast<double>(r.counts.offeredRequests));
      if (walk) {
        int64_t bytes = 0;
        for (const auto& sh : shards) bytes += sh->spoolBytes();
        r.spoolBytes = bytes;
        s.peakSpoolBytes = std::max(s.peakSpoolBytes, bytes);
        if (bytes > 0) {
          lastNonEmpty = t;
          firstEmptyAfter = -1;
        } else if (t > outageEnd && firstEmptyAfter < 0) {
          firstEmptyAfter = t;
        }
      }
      if (row) row(r);
      if (stopAt < 0) {
        const bool drained = firstEmptyAfter > 0 && t - firstEmptyAfter >= quietNeeded;
        if (drained || t >= outageEnd + o.maxAfterSeconds) {
          // No new samples; what is in the queues and on the way gets a minute to arrive.
          for (auto& sh : shards) sh->StopProducing();
          stopAt = t + 60;
        }
      } else if (t >= stopAt && (idle || t >= stopAt + 3600)) {
        break;
      }
    }
  }

  const size_t from = static_cast<size_t>(std::min<int64_t>(20, o.steadySeconds));
  const size_t to = static_cast<size_t>(o.steadySeconds);
  double sum = 0;
  for (size_t i = from; i < to && i < offered.size(); ++i) sum += offered[i];
  s.steadyRps = to > from ? sum / static_cast<double>(to - from) : 0;
  const auto after = static_cast<size_t>(outageEnd);
  s.peakRps = peakMean(offered, after, static_cast<size_t>(o.packageFrequency));
  s.peakSecondRps = peakMean(offered, after, 1);
  s.peakRatio = s.steadyRps > 0 ? s.peakRps / s.steadyRps : 0;
  s.drainSeconds = firstEmptyAfter > 0 ? std::max<int64_t>(0, firstEmptyAfter - outageEnd) : -1;
  if (lastNonEmpty < 0 && firstEmptyAfter > 0) s.drainSeconds = 0;
  for (const auto& sh : shards) {
    s.produced += sh->Produced();
    s.delivered += sh->upstream().UniqueAccepted();
    s.duplicates += sh->upstream().Duplicates();
  }
  s.lost = s.produced - s.delivered;
  s.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return s;
}

std::string SummaryJson(const Summary& s) {
  char buf[768];
  std::snprintf(
      buf, sizeof buf,
      "{\"agents\":%zu,\"outage_s\":%lld,\"steady_rps\":%.1f,\"peak_rps\":%.1f,"
      "\"peak_ratio\":%.2f,\"drain_s\":%lld,\"lost\":%llu,\"produced\":%llu,"
      "\"duplicates\":%llu,\"capacity_rps\":%.1f,\"capacity_sps\":%.0f,"
      "\"peak_second_rps\":%.0f,\"peak_spool_bytes\":%lld,\"wall_s\":%.1f,"
      "\"instances\":%zu,\"leave\":%s}",
      s.agents, static_cast<long long>(s.outageSeconds), s.steadyRps, s.peakRps, s.peakRatio,
      static_cast<long long>(s.drainSeconds), static_cast<unsigned long long>(s.lost),
      static_cast<unsigned long long>(s.produced), static_cast<unsigned long long>(s.duplicates),
      s.capacityRps, s.capacitySps, s.peakSecondRps, static_cast<long long>(s.peakSpoolBytes),
      s.wallSeconds, s.instances, s.leave ? "true" : "false");
  return buf;
}

}  // namespace agent::fleet_sim
