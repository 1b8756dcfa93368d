// The process-wide pool of ZooKeeper sessions keyed by connection string: every caller asking
// for the same ensemble shares one session, and a dropped session is replaced on demand.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "zookeeper/zk_conn.h"

namespace agent::zookeeper {

// Session time-out asked of the ensemble.
inline constexpr int kSessionTimeoutMs = 3000;
// Least time between two routine resolutions of the server names by a session.
inline constexpr int kResolutionDelayMs = 60000;
// Connecting checks before initZkConn gives up ("timeout 10s").
inline constexpr int kConnectChecks = 10;

// ZkConnPoolMu guards ZkConnPool and is held only for lookups and stores, never during I/O.
extern std::mutex ZkConnPoolMu;
extern std::map<std::string, ZkConnPtr> ZkConnPool;

// The pooled session for connStr when it is connected or still connecting; otherwise a new one
// from initZkConn, which replaces the pool entry. Thread-safe.
[[nodiscard]] base::Result<ZkConnPtr> GetZkInstance(const std::string& connStr);
// Opens a session to connStr (comma-separated host:port list) and waits until it is usable:
// up to kConnectChecks checks of the session state, one check period apart. Stores it in the
// pool. Errors: "connection string is empty", the client's own error, and with the server list
// L: "connect zk server[\"L\"] timeout 10s", "connect zk server[\"L\"] failed",
// "connect zk server:[\"L\"] failed, state [\"STATE\"]".
[[nodiscard]] base::Result<ZkConnPtr> initZkConn(const std::string& connStr);
// The pool key under which conn is stored; "get connstr fail, conn is Invalid" if none.
[[nodiscard]] base::Result<std::string> getConnstrByConn(const ZkConn* conn);

// The pause between connecting checks (1 second unless a test shortens it). Thread-safe.
void SetConnectCheckPeriod(std::chrono::milliseconds period);
std::chrono::milliseconds ConnectCheckPeriod();

// The server list of a connection string: split at every comma, nothing trimmed.
std::vector<std::string> SplitServers(const std::string& connStr);
// The server list as log and error texts show it: [a:1 b:2].
std::string ServersText(const std::vector<std::string>& servers);

}  // namespace agent::zookeeper
