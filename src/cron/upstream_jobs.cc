// Alive signal, kernel-log rule refresh and version report.
#include "cron/upstream_jobs.h"

#include <cinttypes>

#include "base/duration.h"
#include "base/version.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cron {
namespace {

constexpr std::chrono::seconds kRulePeriod{300};
constexpr std::chrono::seconds kVersionPeriod{1};

}  // namespace

bool AliveSignal::Round(base::Clock& clock, std::stop_token stop) {
  if (count_ >= kAliveCountReset) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count_ = 0;
  }
  if (!clock.SleepFor(period_, stop)) return false;
  ++count_;
  auto reply = call_(count_, config::Get()->Ip);
  if (!reply.ok()) {
    log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %" PRId64
                ": %s",
                count_, reply.error().c_str());
    return true;
  }
  log::INFOF("[cron][UpdateHeartbeatAlive] Count %" PRId64
             " alive signal got response, timestamp: %" PRId64 ", duration:%" PRId64 "\n",
             static_cast<int64_t>(reply->count()), static_cast<int64_t>(reply->timestamp()),
             static_cast<int64_t>(period_.count()));
  return true;
}

void UpdateHeartbeatAlive(base::TaskGroup& tasks, AliveCall call, base::Clock& clock) {
  tasks.Start("alive", [&clock, call = std::move(call)](std::stop_token st) {
    const int64_t configured = config::Get()->Heartbeat.AliveInterval;
    AliveSignal alive(call, base::PeriodSeconds(configured, 60));
    while (alive.Round(clock, st)) {
    }
  });
}

void UpdateKlogConf(sys::KlogConfCache& cache, base::TaskGroup& tasks, KlogCall call,
                    base::Clock& clock) {
  tasks.Start("klog-conf", [&cache, &clock, call = std::move(call)](std::stop_token st) {
    cache.SetInited(false);
    base::Ticker tick(clock, kRulePeriod);
    int64_t count = 0;
    do {
      auto answer = call(config::Get()->Ip);
      ++count;
      if (!answer.ok()) {
        log::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %" PRId64 ": %s",
                    count, answer.error().c_str());
        continue;
      }
      const size_t stored = cache.UpdateKlogConfCache(answer.value());
      if (stored == 0) {
        log::ERRORF("[cron][UpdataKlogConf] no klog config found, count:%" PRId64 "\n", count);
        continue;
      }
      log::DEBUGF("[cron][UpdataKlogConf] %zu klog config updated, count:%" PRId64 "\n", stored,
                  count);
      cache.SetInited(true);
    } while (tick.Wait(st));
  });
}

void ReportVersion(base::TaskGroup& tasks, VersionCall call, base::Clock& clock) {
  tasks.Start("report-version", [&clock, call = std::move(call)](std::stop_token st) {
    base::Ticker tick(clock, kVersionPeriod);
    while (tick.Wait(st)) {
      if (call(config::Get()->Ip, base::kVersion).ok()) return;
    }
  });
}

}  // namespace agent::cron
