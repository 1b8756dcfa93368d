// Send queue, consumer, batch timer and the batch send with retries and back-off.
#include "cache/receive_data.h"

#include <cstdio>

#include "config/config.h"
#include "define/delivery_counters.h"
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

void ReceiveData::StoreMetricValue(int64_t queueLen, define::TaskGroup& tasks) {
  const size_t limit = static_cast<size_t>(queueLen < 0 ? 0 : queueLen);
  tasks.Start("send-consumer", [this, limit](std::stop_token st) {
    if (!env_.clock->SleepFor(env_.Pause(10), st)) return;
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    while (auto v = receiveQueue_.Take(st)) {
      if (receiveQueue_.Size() >= limit) {
        dropped_.fetch_add(1);
        log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
        continue;
      }
      appendData(std::move(*v));
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t frequencySeconds, define::TaskGroup& tasks) {
  const auto period = std::chrono::seconds(frequencySeconds < 1 ? 60 : frequencySeconds);
  tasks.Start("batch-timer", [this, period](std::stop_token st) {
    auto next = env_.clock->Now() + period;
    while (env_.clock->SleepUntil(next, st)) {
      if (itemsSize_.load() > 0) sendData(st);
      // A ticker keeps no backlog: ticks missed during a long send are dropped.
      const auto now = env_.clock->Now();
      do next += period;
      while (next <= now);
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

bool ReceiveData::sendPath(bool gray, std::stop_token stop) {
  Backoff& b = gray ? Gray : Plain;
  auto& retries = gray ? define::TransferGrayRetryNum : define::TransferRetryNum;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      retries.fetch_add(1);
      if (!env_.clock->SleepFor(env_.Pause(i == 1 ? 5 : 30), stop)) {
        return false;
      }
    }
    const define::Status st =
        gray ? env_.sender->UpdateGary(items_) : env_.sender->Update(items_, i);
    if (st.ok()) {
      b.SuccessCount.fetch_add(1);
      return true;
    }
    b.FailedCount.fetch_add(1);
    if (gray) {
      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", i);
    } else {
      log::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", i);
    }
  }
  return false;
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
    } else if (!sendPath(false, stop) && cfg->Resender.Enabled && !stop.stop_requested()) {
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
      if (!sendPath(true, stop) && cfg->Resender.Enabled && !stop.stop_requested()) {
        spool_.startToStore(cfg->Resender.DataDirGray, items_);
      }
    }

    items_ = {};
    itemsSize_.store(0);
  }
  evaluate(sendTime);
}

void ReceiveData::evaluate(int64_t sendTime) {
  if (ReqCount.load() < 10) return;
  Plain.Evaluate(sendTime);
  Gray.Evaluate(sendTime);
  ReqCount.store(0);
}

}  // namespace agent::cache
