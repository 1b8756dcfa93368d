// Loading names from ZooKeeper: the watched load with its watch chain on the loop, the plain
// load used by the periodic refresh, and record decoding.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "namenode.pb.h"
#include "nameservice/name_container.h"
#include "nameservice/node_address.h"
#include "zookeeper/zk_pool.h"

namespace agent::nameservice {

using base::Result;
using base::Status;

Result<NameNodeContent> DecodeNameNodeContent(const std::string& data) {
  tolvik3::NameNodeContent msg;
  // Parsing partially first keeps the missing field's name for the error text.
  if (!msg.ParsePartialFromString(data))
    return Status::Error("cannot decode tolvik3.NameNodeContent");
  if (!msg.IsInitialized())
    return Status::Error("required field not set: tolvik3.NameNodeContent." +
                         msg.InitializationErrorString());
  // The upstream calls dial "ip:port": anything but a host and a port could lead them elsewhere.
  if (base::Status addr = CheckNodeAddress(msg.ip(), msg.port()); !addr.ok()) return addr;
  return NameNodeContent{msg.ip(), msg.port(), msg.reserved()};
}

struct NameContainer::Watches {
  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  NameContainer* owner = nullptr;  // null once the container is going away
  int reloading = 0;               // reloads under way on the pool
  uint64_t nextChain = 1;
  // Chain -> the session its watch is set on: the session stays open while its watch waits.
  std::map<uint64_t, zookeeper::ZkConnPtr> sessions;
};

namespace {

// One watched name: every event leads to a reload that sets the next watch.
struct Chain {
  std::weak_ptr<NameContainer::Watches> watches;
  uint64_t id = 0;
  std::string connStr, shortName, path;
  base::Loop* loop = nullptr;
  base::Executor* pool = nullptr;
};
using ChainPtr = std::shared_ptr<const Chain>;

// Steps shared by both loads: read every child, decode it, replace the name's list.
template <typename LogDataErr, typename LogParseErr>
void loadChildren(NameContainer& names, const zookeeper::ZkConn& conn, const std::string& shortName,
                  const std::string& path, const std::vector<std::string>& children,
                  LogDataErr logDataErr, LogParseErr logParseErr) {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const auto& child : children) {
    const std::string full = path + "/" + child;
    auto data = conn.GetNode(full);
    if (!data.ok()) {
      logDataErr(full, data.error());
      continue;
    }
    auto rec = DecodeNameNodeContent(*data);
    if (!rec.ok()) {
      logParseErr(full, rec.error());
      continue;
    }
    paths.push_back(full);
    records.push_back(std::move(*rec));
  }
  names.SetNameBatch(shortName, paths, records);
}

// Lists path with a watch whose event goes to onEvent, loads the children, and returns the
// session the watch is set on.
Result<zookeeper::ZkConnPtr> fetchWatched(NameContainer& names, const std::string& connStr,
                                          const std::string& shortName, const std::string& path,
                                          zookeeper::WatchChannel::Callback onEvent) {
  auto conn = zookeeper::GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("get zk instance error");
    return conn.status();
  }
  auto listed = (*conn)->ChildrenW(path, std::move(onEvent));
  if (!listed.ok()) {
    log::ERRORF("get children %s instance error\n", path.c_str());
    return listed.status();
  }
  loadChildren(
      names, **conn, shortName, path, listed->children,
      [](const std::string&, const std::string& err) { log::ERROR("get child data err", err); },
      [](const std::string& full, const std::string& err) {
        log::ERROR("parse name node content error", full, err);
      });
  return std::move(*conn);
}

void onWatchEvent(const ChainPtr& chain, const zookeeper::WatchEvent& ev);

zookeeper::WatchChannel::Callback watcherOf(const ChainPtr& chain) {
  return [chain](const zookeeper::WatchEvent& ev) { onWatchEvent(chain, ev); };
}

// On the pool: the event is logged and the name loaded again with the next watch. A failed
// load ends the chain; the periodic refresh takes over.
void reload(const ChainPtr& chain, const zookeeper::WatchEvent& ev) {
  auto watches = chain->watches.lock();
  if (!watches) return;
  NameContainer* names = nullptr;
  zookeeper::ZkConnPtr replaced;
  {
    std::lock_guard lock(watches->mu);
    if (watches->owner == nullptr) return;
    names = watches->owner;
    ++watches->reloading;
    auto it = watches->sessions.find(chain->id);
    if (it != watches->sessions.end()) {
      replaced = std::move(it->second);
      watches->sessions.erase(it);
    }
  }
  log::INFO("cat watcher", ev.String());
  replaced.reset();  // a replaced session closes once nothing holds it
  auto next = fetchWatched(*names, chain->connStr, chain->shortName, chain->path, watcherOf(chain));
  std::lock_guard lock(watches->mu);
  if (next.ok()) watches->sessions[chain->id] = std::move(*next);
  --watches->reloading;
  watches->idle.notify_all();
}

// On the client's completion thread: nothing here may wait or call the client, so the reload
// goes to the loop, which hands it to the pool.
void onWatchEvent(const ChainPtr& chain, const zookeeper::WatchEvent& ev) {
  auto watches = chain->watches.lock();
  if (!watches) return;
  // Posting under the lock: the container, and the loop it was given, cannot go in between.
  std::lock_guard lock(watches->mu);
  if (watches->owner == nullptr) return;
  chain->loop->Post([chain, ev] {
    auto alive = chain->watches.lock();
    if (!alive) return;
    {
      std::lock_guard lock(alive->mu);
      if (alive->owner == nullptr) return;
    }
    chain->pool->Submit([chain, ev] { reload(chain, ev); });
  });
}

}  // namespace

NameContainer::NameContainer() : watches_(std::make_shared<Watches>()) { watches_->owner = this; }

NameContainer::~NameContainer() {
  std::map<uint64_t, zookeeper::ZkConnPtr> sessions;
  {
    std::unique_lock lock(watches_->mu);
    watches_->owner = nullptr;
    watches_->idle.wait(lock, [&] { return watches_->reloading == 0; });
    sessions.swap(watches_->sessions);
  }
  // The sessions no chain waits on any more close here unless the pool holds them.
}

Status NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& path, base::Loop& loop, base::Executor& pool) {
  auto chain = std::make_shared<Chain>();
  chain->watches = watches_;
  chain->connStr = connStr;
  chain->shortName = shortName;
  chain->path = path;
  chain->loop = &loop;
  chain->pool = &pool;
  {
    std::lock_guard lock(watches_->mu);
    chain->id = watches_->nextChain++;
  }
  auto first = fetchWatched(*this, connStr, shortName, path, watcherOf(chain));
  if (!first.ok()) return first.status();
  std::lock_guard lock(watches_->mu);
  // An event may already have moved the chain on to a newer session.
  watches_->sessions.try_emplace(chain->id, std::move(*first));
  return Status::Ok();
}

Status NameContainer::FetchZkListName(const std::string& connStr, const std::string& shortName,
                                      const std::string& path) {
  auto conn = zookeeper::GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=" + connStr);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(path);
  if (!children.ok()) {
    log::ERRORF("[name_container][FetchZkName] get children %s instance error=%s\n", path.c_str(),
                children.error().c_str());
    return children.status();
  }
  loadChildren(
      *this, **conn, shortName, path, *children,
      [](const std::string& full, const std::string& err) {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s\n",
                    full.c_str(), err.c_str());
      },
      [](const std::string& full, const std::string& err) {
        log::ERRORF(
            "[name_container][FetchZkName] parse name node content error, fullNode=%s, "
            "err=%s\n",
            full.c_str(), err.c_str());
      });
  return Status::Ok();
}

void updateNames(const std::string& connStr, const NameTable& table, NameContainer& names,
                 base::Loop& loop, base::Executor& pool) {
  for (const auto& [shortName, path] : table) {
    if (Status st = names.FetchZkName(connStr, shortName, path, loop, pool); !st.ok())
      log::ERROR("[update_names]fetch node name error: " + st.message());
  }
  if (log::Enabled(log::kDebug)) log::DEBUG("[update_names]name container info:", names.Dump());
}

void updateListNames(const std::string& connStr, const NameTable& table, NameContainer& names) {
  for (const auto& [shortName, path] : table) {
    if (Status st = names.FetchZkListName(connStr, shortName, path); !st.ok())
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short "
          "name: %s\n",
          st.message().c_str(), connStr.c_str(), shortName.c_str());
  }
  if (log::Enabled(log::kDebug))
    log::DEBUG("[nameservice][updateNames] name container info:", names.Dump());
}

}  // namespace agent::nameservice
