// Plugin schedulers and the table of running plugins.
#include "plugins/scheduler.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/rand.h"
#include "log/log.h"

namespace agent::plugins {

void PluginScheduler::Schedule() {
  // The server's seconds, clamped: no period of zero, no offset that wraps.
  const auto period = base::PeriodSeconds(item_.frequency(), 60);
  const int64_t offset =
      base::RandInt(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  log::INFOF("[plugins][Schedule] srcipt: %s , offset:%lld second\n", item_.scriptname().c_str(),
             static_cast<long long>(offset));
  base::Periodic::Options options;
  options.period = period;
  options.first = base::Seconds(offset);
  task_ = std::make_unique<base::Periodic>(
      loop_, &pool_, options,
      [item = item_, run = run_](std::stop_token st, base::Periodic::Done done) {
        // A tick that came due together with Quit does not start another run.
        if (st.stop_requested()) return done();
        run(item, std::move(done));
      });
}

void PluginScheduler::Quit() {
  if (task_) task_->Stop();
}

PluginSet::~PluginSet() {
  for (auto& [key, s] : withScheduler_) s->Quit();
  for (auto& s : stopping_) s->Quit();
  withScheduler_.clear();  // each task waits for its run under way as it goes
  stopping_.clear();
}

void PluginSet::remove(const std::string& key) {
  if (auto it = withScheduler_.find(key); it != withScheduler_.end()) {
    it->second->Quit();
    stopping_.push_back(std::move(it->second));
    withScheduler_.erase(it);
  }
  plugins_.erase(key);
}

void PluginSet::reap() {
  std::erase_if(stopping_, [](const auto& s) { return s->Done(); });
}

void PluginSet::DelNoUsePlugins(const ItemTable& fresh) {
  reap();
  std::vector<std::string> gone;
  for (const auto& [key, item] : plugins_) {
    if (!fresh.contains(key)) gone.push_back(key);
  }
  for (const auto& key : gone) remove(key);
}

void PluginSet::add(const std::string& key, const Item& given) {
  Item item = given;
  // 0 means the default; a negative period is no period at all, so it gets the default too.
  if (item.frequency() <= 0) item.set_frequency(60);
  auto scheduler = std::make_unique<PluginScheduler>(item, run_, loop_, pool_);
  scheduler->Schedule();
  plugins_[key] = std::move(item);
  withScheduler_[key] = std::move(scheduler);
}

void PluginSet::AddNewPlugins(const ItemTable& fresh, const std::vector<std::string>& order) {
  reap();
  size_t refused = 0;
  const auto consider = [&](const std::string& key, const Item& item) {
    if (plugins_.contains(key)) return;
    if (plugins_.size() >= kMaxRunningPlugins) {
      ++refused;
      return;
    }
    add(key, item);
  };
  if (order.empty()) {
    for (const auto& [key, item] : fresh) consider(key, item);
  } else {
    for (const auto& key : order) {
      if (auto it = fresh.find(key); it != fresh.end()) consider(key, it->second);
    }
  }
  if (refused > 0) {
    log::ERRORF("[plugins][AddNewPlugins] %zu plugins refused, at most %zu run at once", refused,
                kMaxRunningPlugins);
  }
}

void PluginSet::ClearAllPlugins() {
  reap();
  std::vector<std::string> keys;
  for (const auto& [key, item] : plugins_) keys.push_back(key);
  for (const auto& key : keys) remove(key);
}

}  // namespace agent::plugins
