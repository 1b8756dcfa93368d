// Send queue, consumer, batch timer and the batch send with retries and back-off.
#include "cache/receive_data.h"

#include <cstdio>

#include "base/duration.h"
#include "cache/deliver.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cache {

ReceiveData*& ReceiveDataCache() {
  static ReceiveData* cache = nullptr;
  return cache;
}

ReceiveData::ReceiveData(int64_t queueLen, Spool& spool, DeliveryEnv env)
    : env_(std::move(env)),
      spool_(spool),
      receiveQueue_(static_cast<size_t>(queueLen < 0 ? 0 : queueLen)) {}

bool ReceiveData::Put(define::MetricValue v, std::stop_token stop) {
  return receiveQueue_.Put(std::move(v), stop);
}

size_t ReceiveData::PutAll(std::vector<define::MetricValue>& items, std::stop_token stop) {
  return receiveQueue_.PutAll(std::make_move_iterator(items.begin()),
                              std::make_move_iterator(items.end()), stop);
}

void ReceiveData::StoreMetricValue(int64_t queueLen, base::TaskGroup& tasks) {
  const size_t limit = static_cast<size_t>(queueLen < 0 ? 0 : queueLen);
  tasks.Start("send-consumer", [this, limit](std::stop_token st) {
    if (!env_.clock->SleepFor(env_.Pause(10), st)) return;
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    while (auto v = receiveQueue_.Take(st)) {
      if (receiveQueue_.Size() >= limit) {
        dropped_.fetch_add(1);
        const int64_t total = env_.counters->QueueDroppedNum.fetch_add(1) + 1;
        env_.gauges->transfer_queue_dropped.Set(static_cast<double>(total));
        log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
        continue;
      }
      appendData(std::move(*v));
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t frequencySeconds, base::TaskGroup& tasks) {
  const auto period = base::PeriodSeconds(frequencySeconds, 60);
  tasks.Start("batch-timer", [this, period](std::stop_token st) {
    base::Ticker ticker(*env_.clock, period);
    while (ticker.Wait(st)) {
      if (itemsSize_.load() > 0) sendData(st);
    }
  });
}

void ReceiveData::appendData(define::MetricValue v) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    itemsSize_.store(items_.size());
    full = static_cast<int64_t>(items_.size()) >= config::Get()->Package.Size;
  }
  if (full) sendData();
}

bool ReceiveData::sendPath(Path path, std::stop_token stop) {
  Backoff& b = path == Path::kGray ? Gray : Plain;
  const auto outcome = Deliver(path, items_, env_, stop, [&](int i, grpc::SendOutcome) {
    b.FailedCount.fetch_add(1);
    if (path == Path::kGray) {
      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", i);
    } else {
      log::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", i);
    }
  });
  if (outcome != grpc::SendOutcome::kOk) return false;
  b.SuccessCount.fetch_add(1);
  return true;
}

void ReceiveData::sendData(std::stop_token stop) {
  int64_t sendTime = 0;
  {
    std::lock_guard lock(mu_);
    const auto cfg = config::Get();
    sendTime = env_.clock->NowUnix();
    ReqCount.fetch_add(1);

    if (Plain.Open(sendTime)) {
      spool_.startToStore(cfg->Resender.DataDir, items_);
    } else if (!sendPath(Path::kPlain, stop) && cfg->Resender.Enabled && !stop.stop_requested()) {
      spool_.startToStore(cfg->Resender.DataDir, items_);
    }

    if (Gray.Open(sendTime)) {
      std::printf(
          "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep "
          "time: %lld\n",
          static_cast<long long>(ReqCount.load()), static_cast<long long>(Gray.SuccessCount.load()),
          static_cast<long long>(Gray.FailedCount.load()),
          static_cast<long long>(Gray.StartSleepTime.load()),
          static_cast<long long>(Gray.SleepTime.load()));
      std::fflush(stdout);
      spool_.startToStore(cfg->Resender.DataDirGray, items_);
    } else if (!cfg->Transfer.Gray.empty()) {
      if (!sendPath(Path::kGray, stop) && cfg->Resender.Enabled && !stop.stop_requested()) {
        spool_.startToStore(cfg->Resender.DataDirGray, items_);
      }
    }

    items_ = {};
    itemsSize_.store(0);
  }
  evaluate(sendTime);
}

void ReceiveData::evaluate(int64_t sendTime) {
  // The consumer and the timer may finish sends together; two evaluations of one period would
  // step the window ladder twice.
  std::lock_guard lock(evaluateMu_);
  if (ReqCount.load() < 10) return;
  Plain.Evaluate(sendTime);
  Gray.Evaluate(sendTime);
  ReqCount.store(0);
}

}  // namespace agent::cache
