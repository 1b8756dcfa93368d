// Opening sessions and the process-wide session pool.
#include "zookeeper/zk_pool.h"

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/tasks.h"
#include "log/log.h"
#include "zookeeper/client_log.h"

namespace agent::zookeeper {

using base::Result;
using base::Status;

std::mutex ZkConnPoolMu;
std::map<std::string, ZkConnPtr> ZkConnPool;

namespace {
std::atomic<int64_t> checkPeriodMs{1000};
}  // namespace

void SetConnectCheckPeriod(std::chrono::milliseconds period) {
  checkPeriodMs.store(period.count());
}

std::chrono::milliseconds ConnectCheckPeriod() {
  return std::chrono::milliseconds(checkPeriodMs.load());
}

std::vector<std::string> SplitServers(const std::string& connStr) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = connStr.find(',', start);
    out.push_back(connStr.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string ServersText(const std::vector<std::string>& servers) {
  std::string s = "[";
  for (size_t i = 0; i < servers.size(); ++i) s += (i ? " " : "") + servers[i];
  return s + "]";
}

Result<ZkConnPtr> initZkConn(const std::string& connStr) {
  if (connStr.empty()) {
    log::ERROR("connect zk server failed:connection string is empty");
    return Status::Error("connection string is empty");
  }
  RouteClientLog();
  const std::vector<std::string> servers = SplitServers(connStr);
  // The list as the messages quote it: ["[a:1 b:2]"].
  const std::string list = "[\"" + ServersText(servers) + "\"]";
  std::string hosts;
  for (size_t i = 0; i < servers.size(); ++i) hosts += (i ? "," : "") + servers[i];

  ZkConnPtr conn(new ZkConn(connStr));
  // The client's I/O and completion threads take their name from this one.
  const base::ThreadNameScope named("zk-client");
  conn->zh_ = zookeeper_init2(hosts.c_str(), &ZkConn::sessionWatcher, kSessionTimeoutMs, nullptr,
                              conn.get(), 0, ClientLogLine);
  if (conn->zh_ == nullptr) {
    const std::string err = std::strerror(errno);
    log::ERRORF("connect zk server%s failed:%s\n", list.c_str(), err.c_str());
    return Status::Error(err);
  }
  // The client would resolve the server names again on every readiness check (several times a
  // second); once a minute follows address changes closely enough. A lost connection still
  // resolves at once.
  (void)zoo_set_servers_resolution_delay(conn->zh_, kResolutionDelayMs);

  const int periodMs = static_cast<int>(ConnectCheckPeriod().count());
  int waitMs = 0;  // the first check looks at what is there already
  for (int n = 0;;) {
    const int raw = conn->awaitState(waitMs);
    switch (MapState(raw)) {
      case SessionState::kConnected: {
        conn->stopCollecting();
        ZkConnPtr replaced;  // closed (if this was its last holder) after the lock is let go
        {
          std::lock_guard lock(ZkConnPoolMu);
          ZkConnPtr& entry = ZkConnPool[connStr];
          replaced = std::move(entry);
          entry = conn;
        }
        return conn;
      }
      case SessionState::kConnecting:
        if (n < kConnectChecks - 1) {
          ++n;
          waitMs = periodMs;
          continue;
        }
        conn.reset();  // closes the session that never came up
        log::ERRORF("connect zk server:%s timeout 10s\n", list.c_str());
        return Status::Error("connect zk server" + list + " timeout 10s");
      case SessionState::kDisconnected:
        log::ERRORF("connect zk server:%s failed:%s\n", list.c_str(), "");
        return Status::Error("connect zk server" + list + " failed");
      default: {
        const std::string msg =
            "connect zk server:" + list + " failed, state [\"" + StateName(raw) + "\"]";
        log::ERROR(msg);
        return Status::Error(msg);
      }
    }
  }
}

Result<ZkConnPtr> GetZkInstance(const std::string& connStr) {
  {
    std::lock_guard lock(ZkConnPoolMu);
    auto it = ZkConnPool.find(connStr);
    if (it != ZkConnPool.end()) {
      const SessionState s = it->second->State();
      if (s != SessionState::kDisconnected && s != SessionState::kExpired &&
          s != SessionState::kUnknown)
        return it->second;
    }
  }
  return initZkConn(connStr);
}

Result<std::string> getConnstrByConn(const ZkConn* conn) {
  std::lock_guard lock(ZkConnPoolMu);
  for (const auto& [key, pooled] : ZkConnPool)
    if (pooled.get() == conn) return key;
  return Status::Error("get connstr fail, conn is Invalid");
}

}  // namespace agent::zookeeper
