// The fleet's agents, their collection streams, the driver of the simulated clock and the
// figures of a run.
#include "fleet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>

#include "base/loop.h"
#include "cache/delivery_counters.h"
#include "cache/receive_data.h"
#include "cache/spool.h"
#include "config/config.h"
#include "fibers.h"
#include "metrics/gauges.h"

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

// Bytes of the regular files in dir (not descending).
int64_t dirBytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t total = 0;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      total += st.st_size;
    }
  }
  ::closedir(d);
  return total;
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

}  // namespace

Summary RunFleet(const FleetOptions& o, const std::function<void(const SecondRow&)>& row) {
  const auto wallStart = std::chrono::steady_clock::now();
  publishConfig(o);
  std::error_code ec;
  std::filesystem::remove_all(o.dir, ec);
  std::filesystem::create_directories(o.dir);
  ::chmod(o.dir.c_str(), 0755);

  Fibers fibers;
  FiberClock clock(fibers, base::Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  base::ManualLoop loop(clock);
  FiberExecutor pool(fibers);
  std::mt19937_64 rng(o.seed);
  auto rand = [&rng](int64_t n) -> int64_t {
    return n <= 0 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
  };
  metrics::GaugeSet gauges;

  // Steady load: every agent sends one batch a period (a full batch sooner).
  const double perAgentSps = static_cast<double>(o.samplesPerPass);
  const double perAgentRps =
      std::max(1.0 / static_cast<double>(o.packageFrequency),
               perAgentSps / static_cast<double>(std::max<int64_t>(o.packageSize, 1)));
  UpstreamOptions uo;
  const double n = static_cast<double>(o.agents);
  uo.capacityRps = o.capacityRps > 0 ? o.capacityRps : o.capacityHeadroom * n * perAgentRps;
  uo.capacitySps = o.capacitySps > 0 ? o.capacitySps : o.capacityHeadroom * n * perAgentSps;
  uo.outageStart = clock.Start() + std::chrono::seconds(o.steadySeconds);
  uo.outageEnd = uo.outageStart + std::chrono::seconds(o.outageSeconds);
  uo.outageRefuses = o.outageRefuses;
  Upstream up(uo, o.agents);

  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(o.agents);
  bool producing = true;
  std::function<void(Agent&)> pass = [&](Agent& a) {
    if (!producing) return;
    std::vector<define::MetricValue> batch(static_cast<size_t>(o.samplesPerPass));
    const int64_t now = clock.NowUnix();
    for (auto& v : batch) {
      v.Metric = "fleet.sim";
      v.Value = static_cast<double>(a.produced++);
      v.Timestamp = now;
    }
    a.queue->Offer(std::move(batch), [] {});
    loop.After(1s, [&pass, &a] { pass(a); });
  };
  for (size_t i = 0; i < o.agents; ++i) {
    agents.push_back(std::make_unique<Agent>(i, o.dir + "/" + std::to_string(i), up, clock, rand,
                                             gauges, o.resendRate));
    Agent& a = *agents.back();
    // Agents of a fleet were started at different moments: their batch timers' grids and
    // collection passes fall anywhere in the period.
    const auto offset = std::chrono::milliseconds(rand(o.packageFrequency * 1000));
    loop.At(clock.Start() + offset, [&, &a = a] {
      a.queue = std::make_unique<cache::ReceiveData>(o.queueLen, *a.spool, pool, a.env);
      a.queue->StoreMetricValue(loop);
      a.queue->PackageDataTimer(o.packageFrequency, loop);
      a.resender = std::make_unique<cache::Resender>(*a.spool, a.dir, cache::Path::kPlain);
      a.resender->FillPointTimer(loop, pool);
      loop.After(std::chrono::milliseconds(rand(1000)), [&pass, &a] { pass(a); });
    });
  }

  Summary s;
  s.agents = o.agents;
  s.outageSeconds = o.outageSeconds;
  s.capacityRps = uo.capacityRps;
  s.capacitySps = uo.capacitySps;
  std::vector<double> offered;  // requests per second
  const int64_t outageEnd = o.steadySeconds + o.outageSeconds;
  const int64_t quietNeeded = 2 * o.splitTime + 60;  // empty this long: drained for good
  int64_t lastNonEmpty = -1, firstEmptyAfter = -1, stopAt = -1;
  int64_t t = 0;  // seconds finished
  Steady boundary = clock.Start() + 1s;

  bool finishing = false;  // the tail is over: ends at the first moment nothing is under way
  for (;;) {
    size_t ran;
    do {
      ran = loop.RunDue();
      ran += fibers.RunDue(clock.Steady());
    } while (ran > 0);
    if (finishing && (fibers.Live() == 0 || t >= stopAt + 3600)) break;
    Steady next = boundary;
    if (auto l = loop.Next()) next = std::min(next, *l);
    if (auto f = fibers.NextWake()) next = std::min(next, *f);
    if (next < boundary) {
      clock.Set(std::max(next, clock.Steady()));
      continue;
    }
    clock.Set(boundary);
    boundary += 1s;
    ++t;
    SecondRow r;
    r.t = t;
    r.counts = up.TakeSecond();
    offered.push_back(static_cast<double>(r.counts.offeredRequests));
    if (t % o.spoolEvery == 0) {
      int64_t bytes = 0;
      for (const auto& a : agents) {
        const uint64_t stores = a->spool->Stores();
        if (a->spoolBytes > 0 || stores != a->spoolStores) {
          a->spoolBytes = dirBytes(a->dir);
          a->spoolStores = stores;
        }
        bytes += a->spoolBytes;
      }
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
        producing = false;
        stopAt = t + 60;
      }
    } else if (t >= stopAt) {
      finishing = true;
    }
  }

  const size_t from = static_cast<size_t>(std::min<int64_t>(20, o.steadySeconds));
  const size_t to = static_cast<size_t>(o.steadySeconds);
  double sum = 0;
  for (size_t i = from; i < to && i < offered.size(); ++i) sum += offered[i];
  s.steadyRps = to > from ? sum / static_cast<double>(to - from) : 0;
  s.steadySps = n * perAgentSps;
  const auto after = static_cast<size_t>(outageEnd);
  s.peakRps = peakMean(offered, after, static_cast<size_t>(o.packageFrequency));
  s.peakSecondRps = peakMean(offered, after, 1);
  s.peakRatio = s.steadyRps > 0 ? s.peakRps / s.steadyRps : 0;
  s.drainSeconds = firstEmptyAfter > 0 ? std::max<int64_t>(0, firstEmptyAfter - outageEnd) : -1;
  if (lastNonEmpty < 0 && firstEmptyAfter > 0) s.drainSeconds = 0;
  for (const auto& a : agents) s.produced += a->produced;
  s.delivered = up.UniqueAccepted();
  s.duplicates = up.Duplicates();
  s.lost = s.produced - s.delivered;
  s.mostFibers = fibers.MostLive();
  s.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (fibers.Live() == 0) {
    // Nothing under way: the agents go as an agent's objects go at its exit.
    for (auto& a : agents) {
      a->resender.reset();
      a->queue.reset();
    }
    agents.clear();
  } else {
    // A send still under way would be waited for, but only this thread runs it: the agents
    // stay (reachable, so a leak check does not count them), their stacks with them.
    static auto* kept = new std::vector<std::unique_ptr<Agent>>();
    for (auto& a : agents) kept->push_back(std::move(a));
    (void)fibers.Keep();
  }
  return s;
}

std::string SummaryJson(const Summary& s) {
  char buf[768];
  std::snprintf(buf, sizeof buf,
                "{\"agents\":%zu,\"outage_s\":%lld,\"steady_rps\":%.1f,\"peak_rps\":%.1f,"
                "\"peak_ratio\":%.2f,\"drain_s\":%lld,\"lost\":%llu,\"produced\":%llu,"
                "\"duplicates\":%llu,\"capacity_rps\":%.1f,\"capacity_sps\":%.0f,"
                "\"peak_second_rps\":%.0f,\"peak_spool_bytes\":%lld,\"wall_s\":%.1f}",
                s.agents, static_cast<long long>(s.outageSeconds), s.steadyRps, s.peakRps,
                s.peakRatio, static_cast<long long>(s.drainSeconds),
                static_cast<unsigned long long>(s.lost),
                static_cast<unsigned long long>(s.produced),
                static_cast<unsigned long long>(s.duplicates), s.capacityRps, s.capacitySps,
                s.peakSecondRps, static_cast<long long>(s.peakSpoolBytes), s.wallSeconds);
  return buf;
}

}  // namespace agent::fleet_sim
