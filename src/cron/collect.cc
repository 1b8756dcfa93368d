// Collection group tasks and their counters.
#include "cron/collect.h"

#include "base/duration.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cron {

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

size_t RunPass(const FuncsAndInterval& group, Sink& sink, const CronEnv& env,
               std::stop_token stop) {
  const auto start = env.clock->Steady();
  const int64_t timestamp = env.clock->NowUnix();
  std::vector<define::MetricValue> items;
  for (const auto& c : group.Fs) {
    funcs::Items got = c.Fn();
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
  env.counters->BuiltInProcessNum.fetch_add(static_cast<int64_t>(items.size()));
  updateBuildInLatency(start, env);
  if (items.empty()) return 0;

  const std::string endpoint = config::Get()->Ip;
  for (auto& v : items) {
    v.Endpoint = endpoint;
    v.Timestamp = timestamp;
    v.Frequency = group.Interval;
  }
  const size_t handed = sink.PutAll(items, stop);
  if (handed < items.size()) return handed;
  env.counters->LastUploadTime.store(env.clock->NowUnix());
  return handed;
}

void collect(const FuncsAndInterval& group, Sink& sink, const CronEnv& env, std::stop_token stop) {
  const auto interval = base::PeriodSeconds(group.Interval, 60);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  if (!env.clock->SleepFor(base::Seconds(env.rand(seconds)), stop)) return;
  base::Ticker ticker(*env.clock, interval);
  while (ticker.Wait(stop)) RunPass(group, sink, env, stop);
}

size_t Collect(const std::vector<FuncsAndInterval>& mappers, Sink& sink, base::TaskGroup& tasks,
               const CronEnv& env) {
  env.clock->SleepFor(std::chrono::seconds(1));
  if (!config::Get()->Transfer.Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return 0;
  }
  size_t started = 0;
  for (size_t i = 0; i < mappers.size(); ++i) {
    if (mappers[i].Fs.empty()) continue;
    FuncsAndInterval group = mappers[i];
    tasks.Start("collect-" + std::to_string(i + 1),
                [group, &sink, env](std::stop_token st) { collect(group, sink, env, st); });
    ++started;
  }
  return started;
}

}  // namespace agent::cron
