// Collection group tasks and their counters.
#include "cron/collect.h"

#include "base/duration.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cron {

// Turns groups of collectors into stamped samples and passes them to a sink, once through RunPass
// or repeatedly through the tasks that Collect builds. Both ways go through CollectPass, which
// also updates the production and latency counters, and both set LastUploadTime only once the sink
// has taken the whole pass. The counters live in one heap object that is never deleted, so a pass
// still running while the process exits can go on counting.
CollectCounters& Counters() {
  static CollectCounters* counters = new CollectCounters;
  return *counters;
}

void updateBuildInLatency(base::Clock::SteadyPoint start, const CronEnv& env) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->Steady() - start).count();
  env.counters->BuiltInCurrentLatency.store(ms);
  if (env.counters->BuiltInMaxLatency.load() < ms) env.counters->BuiltInMaxLatency.store(ms);
}

std::vector<define::MetricValue> CollectPass(const FuncsAndInterval& group, const CronEnv& env) {
  const auto start = env.clock->Steady();
  // Taken before the collectors run, so the samples of a pass share one time however long the
  // collectors take.
  const int64_t timestamp = env.clock->NowUnix();
  std::vector<define::MetricValue> items;
  for (const auto& c : group.Fs) {
    funcs::Items got = c.Fn();
    // A null result is logged as an error and an empty one as information; either way the group's
    // remaining collectors still run.
    if (!got) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(c).c_str());
      continue;
    }
    if (got->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(c).c_str());
      continue;
    }
    for (auto& v : *got) items.push_back(std::move(v));
  }
  // Counts samples as produced, before the sink sees them, so samples it does not take are
  // included.
  env.counters->BuiltInProcessNum.fetch_add(static_cast<int64_t>(items.size()));
  updateBuildInLatency(start, env);

  const std::string endpoint = config::Get()->Ip;
  for (auto& v : items) {
    v.Endpoint = endpoint;
    v.Timestamp = timestamp;
    v.Frequency = group.Interval;
  }
  return items;
}

size_t RunPass(const FuncsAndInterval& group, Sink& sink, const CronEnv& env,
               std::stop_token stop) {
  auto items = CollectPass(group, env);
  if (items.empty()) return 0;
  const size_t handed = sink.PutAll(items, stop);
  // A partial hand-over, say 3 of 5 samples, leaves LastUploadTime as it was.
  if (handed < items.size()) return handed;
  env.counters->LastUploadTime.store(env.clock->NowUnix());
  return handed;
}

std::vector<std::unique_ptr<base::Periodic>> Collect(const std::vector<FuncsAndInterval>& mappers,
                                                     Sink& sink, base::Loop& loop,
                                                     base::Executor& pool, const CronEnv& env) {
  std::vector<std::unique_ptr<base::Periodic>> tasks;
  if (!config::Get()->Transfer.Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return tasks;
  }
  for (const auto& group : mappers) {
    if (group.Fs.empty()) continue;
    const auto interval = base::PeriodSeconds(group.Interval, 60);
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    base::Periodic::Options options;
    options.period = interval;
    // With an interval of 60 and an offset of 20 the grid starts after 21 seconds and the first
    // pass runs at 81, which spreads the groups out.
    options.first = std::chrono::seconds(1) + base::Seconds(env.rand(seconds));
    // The group and env are copied because the task outlives this call; sink is held by reference
    // and must outlive the tasks.
    auto pass = [group, &sink, env](std::stop_token, base::Periodic::Done done) {
      auto items = CollectPass(group, env);
      // An empty pass must call done too, or it would count as under way for good.
      if (items.empty()) return done();
      sink.Offer(std::move(items), [env, done = std::move(done)] {
        env.counters->LastUploadTime.store(env.clock->NowUnix());
        done();
      });
    };
    tasks.push_back(std::make_unique<base::Periodic>(loop, group.NeverWaits ? nullptr : &pool,
                                                     options,
                                                     base::Periodic::AsyncJob(std::move(pass))));
  }
  return tasks;
}

}  // namespace agent::cron
