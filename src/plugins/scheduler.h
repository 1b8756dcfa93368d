// The running plugins: one scheduler task per plugin that runs it every Frequency seconds after
// a random start offset, and the tables that the synchronisation with the heartbeat server
// keeps in step with the server's list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "base/tasks.h"
#include "plugins/stats.h"
#include "tolvik3.pb.h"

namespace agent::plugins {

using Item = ::tolvik3::MonitorItem;
// Plugins by their whole ScriptMD5.
using ItemTable = std::map<std::string, Item>;
// One run of a plugin (PluginRun in the agent).
using Runner = std::function<void(const Item&)>;

// The most plugins that run at once: each holds a task (a thread) of its own.
inline constexpr size_t kMaxRunningPlugins = 256;

// Starts a named task, as base::Task does; throws std::system_error when no thread can be made.
using TaskStart = std::function<std::unique_ptr<base::Task>(
    const std::string& name, std::function<void(std::stop_token)> fn)>;
// The agent's TaskStart: a base::Task.
std::unique_ptr<base::Task> StartTask(const std::string& name,
                                      std::function<void(std::stop_token)> fn);

// One running plugin: Schedule starts its task, which draws an offset from 0 to Frequency - 1
// seconds, logs it, sleeps it, then runs the plugin on every tick of a Frequency-second ticker
// (runs never overlap; of the ticks that fall due during a run, one is delivered after it) until
// Quit. A Frequency below 1 means 60 s, one above ten years means ten years.
class PluginScheduler {
 public:
  PluginScheduler(Item item, Runner run, base::Clock& clock)
      : item_(std::move(item)), run_(std::move(run)), clock_(clock) {}

  // Starts the task through start; the error of the start when it failed (nothing runs then).
  [[nodiscard]] base::Status Schedule(const TaskStart& start = StartTask);
  // Ends the task: at once while it waits, at the end of a run that is under way. Returns at once.
  void Quit();
  // True once the task has ended (or was never started).
  bool Done() const { return !task_ || task_->Done(); }
  const Item& item() const { return item_; }

 private:
  const Item item_;  // as it was when the plugin was added
  const Runner run_;
  base::Clock& clock_;
  std::unique_ptr<base::Task> task_;
};

// Plugins and PluginsWithScheduler: the plugins that run, by ScriptMD5. Used by the
// synchronisation task only (not thread-safe). Its destructor stops every task and waits for
// them (a run under way is finished first). stats counts the failed starts; start makes the
// tasks.
class PluginSet {
 public:
  explicit PluginSet(Runner run, base::Clock& clock = base::SystemClock(),
                     Stats& stats = PluginStats(), TaskStart start = StartTask)
      : run_(std::move(run)), clock_(clock), stats_(stats), start_(std::move(start)) {}
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;
  ~PluginSet();

  // Stops and forgets every plugin whose key is not in fresh.
  void DelNoUsePlugins(const ItemTable& fresh);
  // Adds and starts every plugin of fresh whose key is not running yet, in the order of the keys
  // in order (the table's when empty; keys that are not in fresh are skipped); a key that runs
  // already keeps the item it was started with. A Frequency below 1 becomes 60 in the item. Once
  // kMaxRunningPlugins run, the rest are refused with one ERROR line
  // "[plugins][AddNewPlugins] <n> plugins refused, at most 256 run at once". A task that cannot
  // be started is an ERROR line "[plugins][AddNewPlugins] start plugin:<ScriptName> failed,
  // error:<error>" and a failed run; the plugin is not added and is tried again next time.
  void AddNewPlugins(const ItemTable& fresh, const std::vector<std::string>& order = {});
  // Stops and forgets every plugin.
  void ClearAllPlugins();

  // The items of the running plugins (Plugins).
  const ItemTable& Plugins() const { return plugins_; }

 private:
  // Stops the scheduler of key (when there is one) and forgets the key.
  void remove(const std::string& key);
  // Lets go of stopped schedulers whose task has ended.
  void reap();

  // Starts the plugin of key and adds it to both tables; neither when its task cannot start.
  void add(const std::string& key, const Item& given);

  const Runner run_;
  base::Clock& clock_;
  Stats& stats_;
  const TaskStart start_;
  ItemTable plugins_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> withScheduler_;
  std::vector<std::unique_ptr<PluginScheduler>> stopping_;  // told to quit, maybe still running
};

}  // namespace agent::plugins
