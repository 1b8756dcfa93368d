// Plugin schedulers and the table of running plugins.
#include "plugins/scheduler.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/duration.h"
#include "base/rand.h"
#include "log/log.h"

namespace agent::plugins {

std::unique_ptr<base::Task> StartTask(const std::string& name,
                                      std::function<void(std::stop_token)> fn) {
  return std::make_unique<base::Task>(name, std::move(fn));
}

base::Status PluginScheduler::Schedule(const TaskStart& start) {
  const std::string name = "plugin-" + item_.scriptname();
  try {
    task_ = start(name, [this](std::stop_token st) {
      // The server's seconds, clamped: no period of zero, no offset that wraps.
      const auto period = base::PeriodSeconds(item_.frequency(), 60);
      const int64_t offset =
          base::RandInt(std::chrono::duration_cast<std::chrono::seconds>(period).count());
      log::INFOF("[plugins][Schedule] srcipt: %s , offset:%lld second\n",
                 item_.scriptname().c_str(), static_cast<long long>(offset));
      if (!clock_.SleepFor(base::Seconds(offset), st)) return;
      base::Ticker ticker(clock_, period);
      // A tick that came due together with Quit does not start another run.
      while (ticker.Wait(st) && !st.stop_requested()) run_(item_);
    });
  } catch (const std::system_error& e) {
    return base::Status::Error(e.what());
  }
  return base::Status::Ok();
}

void PluginScheduler::Quit() {
  if (task_) task_->RequestStop();
}

PluginSet::~PluginSet() {
  for (auto& [key, s] : withScheduler_) s->Quit();
  for (auto& s : stopping_) s->Quit();
  withScheduler_.clear();  // each task is joined as its scheduler goes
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
  auto scheduler = std::make_unique<PluginScheduler>(item, run_, clock_);
  if (base::Status s = scheduler->Schedule(start_); !s.ok()) {
    log::ERRORF("[plugins][AddNewPlugins] start plugin:%s failed, error:%s",
                item.scriptname().c_str(), s.message().c_str());
    stats_.CountFailure(item.scriptname());
    return;
  }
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
