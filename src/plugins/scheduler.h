// The running plugins: one periodic task per plugin, on the loop and without a thread of its own,
// that runs it every Frequency seconds after a random start offset, and the tables that the
// synchronisation with the heartbeat server keeps in step with the server's list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/periodic.h"
#include "tolvik3.pb.h"

namespace agent::plugins {

using Item = ::tolvik3::MonitorItem;
// Plugins by their whole ScriptMD5.
using ItemTable = std::map<std::string, Item>;
// One run of a plugin (PluginRunAsync in the agent), called on the executor; it calls done once
// the run is over, from any thread.
using Runner = std::function<void(const Item&, base::Periodic::Done done)>;

// The most plugins that run at once.
inline constexpr size_t kMaxRunningPlugins = 256;

// One running plugin: Schedule draws an offset from 0 to Frequency - 1 seconds, logs it, and runs
// the plugin on pool on a Frequency-second grid that starts after the offset (the first run comes
// offset + Frequency after Schedule; runs never overlap; of the ticks that fall due during a run,
// one is delivered after it) until Quit. A Frequency below 1 means 60 s, one above ten years
// means ten years.
class PluginScheduler {
 public:
  PluginScheduler(Item item, Runner run, base::Loop& loop, base::Executor& pool)
      : item_(std::move(item)), run_(std::move(run)), loop_(loop), pool_(pool) {}

  void Schedule();
  // No run starts from now on; a run under way ends as it would. Returns at once.
  void Quit();
  // True once no run is under way after Quit (or when it was never scheduled).
  bool Done() const { return !task_ || !task_->Running(); }
  const Item& item() const { return item_; }

 private:
  const Item item_;  // as it was when the plugin was added
  const Runner run_;
  base::Loop& loop_;
  base::Executor& pool_;
  std::unique_ptr<base::Periodic> task_;
};

// Plugins and PluginsWithScheduler: the plugins that run, by ScriptMD5, their tasks on loop and
// their runs on pool. Used by the synchronisation task only (not thread-safe). Its destructor
// stops every task and waits for the runs under way (never on the loop's thread while one is).
class PluginSet {
 public:
  PluginSet(Runner run, base::Loop& loop, base::Executor& pool)
      : run_(std::move(run)), loop_(loop), pool_(pool) {}
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;
  ~PluginSet();

  // Stops and forgets every plugin whose key is not in fresh.
  void DelNoUsePlugins(const ItemTable& fresh);
  // Adds and starts every plugin of fresh whose key is not running yet, in the order of the keys
  // in order (the table's when empty; keys that are not in fresh are skipped); a key that runs
  // already keeps the item it was started with. A Frequency below 1 becomes 60 in the item. Once
  // kMaxRunningPlugins run, the rest are refused with one ERROR line
  // "[plugins][AddNewPlugins] <n> plugins refused, at most 256 run at once".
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

  // Starts the plugin of key and adds it to both tables.
  void add(const std::string& key, const Item& given);

  const Runner run_;
  base::Loop& loop_;
  base::Executor& pool_;
  ItemTable plugins_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> withScheduler_;
  std::vector<std::unique_ptr<PluginScheduler>> stopping_;  // told to quit, maybe still running
};

}  // namespace agent::plugins
