// Loading names from ZooKeeper: the watched load with its watch task, the plain load used by
// the periodic refresh, and record decoding.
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

namespace {

// The session a watch was set on and the channel of its single event.
struct Watch {
  zookeeper::ZkConnPtr conn;
  std::shared_ptr<zookeeper::WatchChannel> events;
};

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

Result<Watch> fetchWatched(NameContainer& names, const std::string& connStr,
                           const std::string& shortName, const std::string& path) {
  auto conn = zookeeper::GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("get zk instance error");
    return conn.status();
  }
  auto listed = (*conn)->ChildrenW(path);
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
  return Watch{std::move(*conn), std::move(listed->events)};
}

}  // namespace

Status NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& path) {
  auto first = fetchWatched(*this, connStr, shortName, path);
  if (!first.ok()) return first.status();
  // One task per chain: each event leads to a reload that sets the next watch.
  watchers_.Start("zk-watch-" + shortName, [this, connStr, shortName, path,
                                            w = std::move(*first)](std::stop_token st) mutable {
    for (;;) {
      auto ev = w.events->Wait(st);
      if (!ev) return;
      log::INFO("cat watcher", ev->String());
      w = Watch{};  // a replaced session closes once nothing holds it
      auto next = fetchWatched(*this, connStr, shortName, path);
      if (!next.ok()) return;  // the chain ends here; the periodic refresh takes over
      w = std::move(*next);
    }
  });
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

void updateNames(const std::string& connStr, const NameTable& table, NameContainer& names) {
  for (const auto& [shortName, path] : table) {
    if (Status st = names.FetchZkName(connStr, shortName, path); !st.ok())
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
