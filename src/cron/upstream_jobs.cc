// Alive signal, kernel-log rule refresh and version report.
#include "cron/upstream_jobs.h"

#include <atomic>
#include <cinttypes>

#include "base/duration.h"
#include "base/version.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cron {
namespace {

// Builds three periodic tasks that call the heartbeat server on the pool and act on its answer.
// Each task's closure holds the call it makes and the state it carries from round to round, and
// looks up the configured ip anew for each call. The alive and rule rounds log a failure and leave
// the next try to the next period; the version report ends its own task once it is accepted.
constexpr std::chrono::seconds kRulePeriod{300};
constexpr std::chrono::seconds kVersionPeriod{1};

}  // namespace

void AliveSignal::Round() {
  // The check precedes the increment, so 518400 itself is still sent; the round after it resets to
  // 0 and sends 1.
  if (count_ >= kAliveCountReset) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count_ = 0;
  }
  // Raised before the call, so a failed signal uses up its number: if 7 fails, the next round
  // sends 8.
  ++count_;
  auto reply = call_(count_, config::Get()->Ip);
  if (!reply.ok()) {
    log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %" PRId64
                ": %s",
                count_, reply.error().c_str());
    return;
  }
  // The casts give the variadic call exactly the type PRId64 expects. The count shown is the
  // server's, not count_, and a period of 60 s prints as 60000000000.
  log::INFOF("[cron][UpdateHeartbeatAlive] Count %" PRId64
             " alive signal got response, timestamp: %" PRId64 ", duration:%" PRId64 "\n",
             static_cast<int64_t>(reply->count()), static_cast<int64_t>(reply->timestamp()),
             static_cast<int64_t>(period_.count()));
}

std::unique_ptr<base::Periodic> UpdateHeartbeatAlive(base::Loop& loop, base::Executor& pool,
                                                     AliveCall call) {
  const int64_t configured = config::Get()->Heartbeat.AliveInterval;
  const base::Clock::Duration period = base::PeriodSeconds(configured, 60);
  // Each round pauses first, then signals: one period after the previous round ended.
  return std::make_unique<base::Periodic>(
      loop, &pool, base::Periodic::Options{.period = period, .first = period, .afterEnd = true},
      [alive = std::make_shared<AliveSignal>(std::move(call), period)](std::stop_token) {
        alive->Round();
      });
}

std::unique_ptr<base::Periodic> UpdateKlogConf(klog::KlogConfCache& cache, base::Loop& loop,
                                               base::Executor& pool, KlogCall call) {
  cache.SetInited(false);
  // The grid starts one period back, so that its first point is now.
  return std::make_unique<base::Periodic>(
      loop, &pool, base::Periodic::Options{.period = kRulePeriod, .first = -kRulePeriod},
      [&cache, call = std::move(call), count = int64_t{0}](std::stop_token) mutable {
        auto answer = call(config::Get()->Ip);
        ++count;
        if (!answer.ok()) {
          log::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %" PRId64 ": %s",
                      count, answer.error().c_str());
          return;
        }
        const size_t stored = cache.UpdateKlogConfCache(answer.value());
        if (stored == 0) {
          log::ERRORF("[cron][UpdataKlogConf] no klog config found, count:%" PRId64 "\n", count);
          return;
        }
        log::DEBUGF("[cron][UpdataKlogConf] %zu klog config updated, count:%" PRId64 "\n", stored,
                    count);
        cache.SetInited(true);
      });
}

std::unique_ptr<base::Periodic> ReportVersion(base::Loop& loop, base::Executor& pool,
                                              VersionCall call) {
  // The task is known to its job only once it exists; a report accepted before that is not
  // repeated all the same.
  struct Report {
    // Atomic because the creating thread stores it while a pool thread may be reading it. It does
    // not own the task.
    std::atomic<base::Periodic*> task{nullptr};
    std::atomic<bool> accepted{false};
  };
  auto report = std::make_shared<Report>();
  auto task = std::make_unique<base::Periodic>(
      loop, &pool, base::Periodic::Options{.period = kVersionPeriod},
      [report, call = std::move(call)](std::stop_token) {
        if (!report->accepted.load() && call(config::Get()->Ip, base::kVersion).ok())
          report->accepted.store(true);
        if (!report->accepted.load()) return;
        // If the pointer is still null, the round ends without stopping; the next one finds
        // accepted set, skips the call and stops then.
        if (base::Periodic* self = report->task.load()) self->Stop();
      });
  // Returning the unique_ptr moves ownership but not the object, so this address stays valid.
  report->task.store(task.get());
  return task;
}

}  // namespace agent::cron
