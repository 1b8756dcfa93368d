// Plugin schedulers and the table of running plugins.
#include "plugins/scheduler.h"

#include <algorithm>
#include <chrono>

#include "base/rand.h"
#include "log/log.h"

namespace agent::plugins {

void PluginScheduler::Schedule() {
  const std::string name = "plugin-" + item_.scriptname();
  task_ = std::make_unique<base::Task>(name, [this](std::stop_token st) {
    const int64_t offset = base::RandInt(item_.frequency());
    log::INFOF("[plugins][Schedule] srcipt: %s , offset:%lld second\n", item_.scriptname().c_str(),
               static_cast<long long>(offset));
    if (!clock_.SleepFor(std::chrono::seconds(offset), st)) return;
    base::Ticker ticker(clock_, std::chrono::seconds(item_.frequency()));
    // A tick that came due together with Quit does not start another run.
    while (ticker.Wait(st) && !st.stop_requested()) run_(item_);
  });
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

void PluginSet::AddNewPlugins(const ItemTable& fresh) {
  reap();
  for (const auto& [key, given] : fresh) {
    if (plugins_.contains(key)) continue;
    Item item = given;
    // 0 means the default; a negative period is no period at all, so it gets the default too.
    if (item.frequency() <= 0) item.set_frequency(60);
    plugins_[key] = item;
    auto scheduler = std::make_unique<PluginScheduler>(std::move(item), run_, clock_);
    scheduler->Schedule();
    withScheduler_[key] = std::move(scheduler);
  }
}

void PluginSet::ClearAllPlugins() {
  reap();
  std::vector<std::string> keys;
  for (const auto& [key, item] : plugins_) keys.push_back(key);
  for (const auto& key : keys) remove(key);
}

}  // namespace agent::plugins
