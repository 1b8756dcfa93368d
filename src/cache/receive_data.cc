// The batch, the queue and the waiting offers under one lock; sends on the executor, one at a
// time; the batch timer on the loop; the batch send with retries and back-off.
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

ReceiveData::ReceiveData(int64_t queueLen, Spool& spool, base::Executor& pool, DeliveryEnv env)
    : env_(std::move(env)),
      spool_(spool),
      pool_(pool),
      capacity_(static_cast<size_t>(queueLen < 0 ? 0 : queueLen)) {}

ReceiveData::~ReceiveData() {
  stop_.request_stop();
  if (holdLoop_ != nullptr) holdLoop_->Cancel(holdTimer_);
  // The timer's run under way waits for its send; the stop makes that send end soon.
  timer_.reset();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !sending_; });
}

void ReceiveData::drop() {
  dropped_.fetch_add(1);
  const int64_t total = env_.counters->QueueDroppedNum.fetch_add(1) + 1;
  env_.gauges->transfer_queue_dropped.Set(static_cast<double>(total));
  log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
}

bool ReceiveData::admitLocked(define::MetricValue& v, std::optional<Send>& start,
                              int64_t batchSize) {
  if (capacity_ == 0) {
    // A queue without room: every sample finds it at its limit.
    drop();
    return true;
  }
  if (!held_ && !sending_) {
    items_.push_back(std::move(v));
    itemsSize_.store(items_.size());
    if (static_cast<int64_t>(items_.size()) >= batchSize) start = startLocked(false);
    return true;
  }
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(v));
  return true;
}

bool ReceiveData::takeLocked(Waiting& w, std::optional<Send>& start) {
  const int64_t batchSize = config::Get()->Package.Size;
  while (w.next < w.items.size() && admitLocked(w.items[w.next], start, batchSize)) ++w.next;
  return w.next == w.items.size();
}

void ReceiveData::letWaitersGoLocked(Later& later) {
  for (auto& fn : afterSend_) later.push_back(std::move(fn));
  afterSend_.clear();
}

ReceiveData::Send ReceiveData::startLocked(bool forWaiters) {
  sending_ = true;
  sends_.fetch_add(1);
  Send s{std::move(items_), {}};
  items_ = {};
  itemsSize_.store(0);
  if (forWaiters) s.done.swap(afterSend_);
  return s;
}

std::optional<ReceiveData::Send> ReceiveData::pumpLocked(Later& later) {
  std::optional<Send> next;
  if (held_ || sending_) return next;
  const int64_t batchSize = config::Get()->Package.Size;
  while (!queue_.empty() && !sending_) {
    items_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    itemsSize_.store(items_.size());
    if (static_cast<int64_t>(items_.size()) >= batchSize) next = startLocked(false);
  }
  while (!waiting_.empty()) {
    Waiting& w = *waiting_.front();
    if (!takeLocked(w, next)) break;
    w.done = true;
    if (w.taken) later.push_back(std::move(w.taken));
    waiting_.pop_front();
  }
  // A timer tick that came during a send gets, once the full batches that were waiting are
  // on their way, a send of what is left in the batch.
  if (!sending_ && !afterSend_.empty()) {
    if (items_.empty()) {
      letWaitersGoLocked(later);
    } else {
      next = startLocked(true);
    }
  }
  changed_.notify_all();
  return next;
}

void ReceiveData::submit(std::optional<Send> send) {
  if (!send) return;
  pool_.Submit([this, s = std::move(*send)]() mutable { runSends(std::move(s)); });
}

void ReceiveData::runSends(Send send) {
  for (;;) {
    sendBatch(send.batch);
    Later later;
    std::optional<Send> next;
    {
      std::lock_guard lock(mu_);
      sending_ = false;
      if (stop_.stop_requested()) {
        // Once stopped, nothing more is sent or taken; whoever waits for a send is let go.
        letWaitersGoLocked(later);
      } else {
        next = pumpLocked(later);
      }
      changed_.notify_all();
    }
    for (auto& fn : send.done) fn();
    for (auto& fn : later) fn();
    if (!next) return;
    send = std::move(*next);
  }
}

void ReceiveData::Offer(std::vector<define::MetricValue> items, std::function<void()> taken) {
  std::optional<Send> start;
  bool all = false;
  {
    std::lock_guard lock(mu_);
    auto w = std::make_shared<Waiting>(Waiting{std::move(items), 0, std::move(taken)});
    // Samples keep their order: behind an offer that is waiting, a new one waits too.
    all = waiting_.empty() && takeLocked(*w, start);
    if (all) {
      taken = std::move(w->taken);
    } else {
      waiting_.push_back(std::move(w));
    }
  }
  submit(std::move(start));
  if (all && taken) taken();
}

bool ReceiveData::Put(define::MetricValue v, std::stop_token stop) {
  std::vector<define::MetricValue> one;
  one.push_back(std::move(v));
  return PutAll(one, stop) == 1;
}

size_t ReceiveData::PutAll(std::vector<define::MetricValue>& items, std::stop_token stop) {
  std::optional<Send> start;
  size_t taken = 0;
  {
    std::unique_lock lock(mu_);
    auto w = std::make_shared<Waiting>();
    w->items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    if (!waiting_.empty() || !takeLocked(*w, start)) {
      waiting_.push_back(w);
      // The full batch is sent before this caller waits for the room its end makes.
      if (start) {
        lock.unlock();
        submit(std::move(start));
        start.reset();
        lock.lock();
      }
      if (!changed_.wait(lock, stop, [&] { return w->done; })) {
        std::erase(waiting_, w);
      }
    }
    taken = w->next;
  }
  submit(std::move(start));
  return taken;
}

size_t ReceiveData::QueueSize() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ReceiveData::StoreMetricValue(base::Loop& loop) {
  {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  holdLoop_ = &loop;
  holdTimer_ = loop.After(env_.Pause(10), [this] {
    // Standard output may be a pipe that is not read: not written from the loop.
    pool_.Submit([this] {
      std::printf("[cache][PackageDataTimer] start consumer data.\n");
      std::fflush(stdout);
      Later later;
      std::optional<Send> start;
      {
        std::lock_guard lock(mu_);
        held_ = false;
        start = pumpLocked(later);
      }
      submit(std::move(start));
      for (auto& fn : later) fn();
    });
  });
}

void ReceiveData::PackageDataTimer(int64_t frequencySeconds, base::Loop& loop) {
  base::Periodic::Options options;
  options.period = base::PeriodSeconds(frequencySeconds, 60);
  timer_ = std::make_unique<base::Periodic>(
      loop, nullptr, options,
      [this](std::stop_token, base::Periodic::Done done) { sendData(std::move(done)); });
}

void ReceiveData::sendData(std::function<void()> done) {
  std::optional<Send> start;
  {
    std::lock_guard lock(mu_);
    if (sending_) {
      // Decided when the send under way ends.
      if (done) afterSend_.push_back(std::move(done));
      return;
    }
    if (!items_.empty()) {
      if (done) afterSend_.push_back(std::move(done));
      start = startLocked(true);
    }
  }
  if (start) return submit(std::move(start));
  if (done) done();
}

bool ReceiveData::sendPath(Path path, const std::vector<define::MetricValue>& batch) {
  Backoff& b = path == Path::kGray ? Gray : Plain;
  const auto outcome = Deliver(path, batch, env_, stop_.get_token(), [&](int i, grpc::SendOutcome) {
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

void ReceiveData::sendBatch(const std::vector<define::MetricValue>& batch) {
  const auto cfg = config::Get();
  const auto stop = stop_.get_token();
  const int64_t sendTime = env_.clock->NowUnix();
  const std::string& dir = env_.dataDir.empty() ? cfg->Resender.DataDir : env_.dataDir;
  const std::string& dirGray =
      env_.dataDirGray.empty() ? cfg->Resender.DataDirGray : env_.dataDirGray;
  ReqCount.fetch_add(1);

  if (Plain.Open(sendTime)) {
    spool_.startToStore(dir, batch);
  } else if (!sendPath(Path::kPlain, batch) && cfg->Resender.Enabled && !stop.stop_requested()) {
    spool_.startToStore(dir, batch);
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
    spool_.startToStore(dirGray, batch);
  } else if (!cfg->Transfer.Gray.empty()) {
    if (!sendPath(Path::kGray, batch) && cfg->Resender.Enabled && !stop.stop_requested()) {
      spool_.startToStore(dirGray, batch);
    }
  }
  evaluate(sendTime);
}

void ReceiveData::evaluate(int64_t sendTime) {
  // Two evaluations of one period would step the window ladder twice.
  std::lock_guard lock(evaluateMu_);
  if (ReqCount.load() < 10) return;
  Plain.Evaluate(sendTime);
  Gray.Evaluate(sendTime);
  ReqCount.store(0);
}

}  // namespace agent::cache
