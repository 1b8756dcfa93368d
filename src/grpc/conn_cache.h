// Per-address cache of idle gRPC client connections, the heartbeat-server choice by
// consistent hashing, and the expiry of addresses that left the name service.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/rand.h"
#include "base/status.h"

namespace agent::grpc {

class GrpcCache;

// One client connection. Owned by the caller while checked out, by its cache while idle.
class GrpcConn {
 public:
  std::shared_ptr<::grpc::Channel> C;  // the connection; dropping it closes it
  std::string addr;                    // "ip:port" it was dialled to
  int64_t timeStamp = 0;               // Unix seconds of creation, refreshed at each hand-back
  GrpcCache* gCache = nullptr;         // the cache it belongs to
  bool callFailed = false;             // the last call over it failed (set while checked out)

  // Releases a checked-out connection: hands it back to its cache, or closes it when it is
  // broken (transient failure or shut down), or when a call over it failed and it is no longer
  // ready (its server closed it: gone, or going). Call exactly once per check-out.
  static void Close(std::unique_ptr<GrpcConn> conn);
  // True when the connection can no longer carry calls (transient failure or shut down).
  bool Broken() const;
};

// Releases a checked-out connection with GrpcConn::Close when it goes out of scope. Declare it
// before the call's context so that the context is gone first.
class ConnLease {
 public:
  ConnLease() = default;
  explicit ConnLease(std::unique_ptr<GrpcConn> conn) : conn_(std::move(conn)) {}
  ConnLease(ConnLease&&) = default;
  ConnLease& operator=(ConnLease&& other) {
    Release();
    conn_ = std::move(other.conn_);
    return *this;
  }
  ~ConnLease() { Release(); }
  GrpcConn* operator->() const { return conn_.get(); }
  GrpcConn* get() const { return conn_.get(); }
  // Notes that the call over the connection failed (see GrpcConn::Close).
  void CallFailed() {
    if (conn_) conn_->callFailed = true;
  }
  void Release() {
    if (conn_) GrpcConn::Close(std::move(conn_));
  }

 private:
  std::unique_ptr<GrpcConn> conn_;
};

// A connection handed out by the cache.
struct CheckedOut {
  ConnLease conn;
  bool created = false;    // true when it was dialled for this request
  std::string pooledAddr;  // key it was taken from; empty when dialled
};

class GrpcCache {
 public:
  // clock stamps the connections (timeStamp). rand picks
  // where the walk over idle connections starts: a number in [0, n).
  explicit GrpcCache(base::Clock& clock = base::SystemClock(),
                     std::function<int64_t(int64_t)> rand = base::RandInt)
      : clock_(clock), rand_(std::move(rand)) {}
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // One connection, preferring an idle one of any address (the walk over the addresses starts
  // at a random one); addr is dialled only when none is idle or the idle one taken is broken.
  // Fails only when the dial fails. Thread-safe.
  base::Result<CheckedOut> GetOneConn(const std::string& addr);
  // A connection to this host's heartbeat server, chosen by the consistent-hash ring over the
  // addresses of heartbeatns with the configured ip as key. When chosenAddr is given it
  // receives the chosen address (empty when the choice itself failed). Thread-safe.
  base::Result<CheckedOut> GetOneHbsConn(std::string* chosenAddr = nullptr);
  // Hands conn back under addr; closes it when addr is no longer a key. Thread-safe.
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  // Removes the keys and closes their idle connections. Thread-safe.
  void ClearConn(const std::vector<std::string>& addrs);
  // One expiry sweep: drops every key that the name service does not list under name.
  // Removes nothing when the name has no records. Thread-safe.
  void SweepExpired(const std::string& name);
  // The expiry task: a sweep on pool every period from now (a period of 0 or less is taken as
  // 1800 s), missed sweeps dropped, until the task is destroyed. Sweeping only closes idle
  // channels, but that is left off the loop.
  [[nodiscard]] std::unique_ptr<base::Periodic> ClearExpireConns(
      const std::string& name, base::Loop& loop, base::Executor& pool,
      std::chrono::seconds period = std::chrono::seconds(1800));

  // Address -> number of idle connections (every key, empty lists included).
  std::map<std::string, int> GetConnNums() const;
  // Address -> local "YYYY-MM-DD hh:mm:ss" hand-back times of its idle connections, in list
  // order; keys with an empty list are left out.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  base::Result<CheckedOut> checkOut(std::unique_ptr<GrpcConn> idle, std::string pooledAddr,
                                    const std::string& addr);

  base::Clock& clock_;
  const std::function<int64_t(int64_t)> rand_;
  mutable std::shared_mutex mu_;  // guards grpcCache_ and every list in it
  std::map<std::string, std::vector<std::unique_ptr<GrpcConn>>> grpcCache_;
};

// The transfer cache and the heartbeat cache; created by CreateCaches at start-up.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();
// Creates both caches empty. Call once, before any upstream call.
void CreateCaches();
// The two expiry tasks (transferns for GGrpcCache, heartbeatns for HbsGrpcCache).
struct ExpiryTasks {
  std::unique_ptr<base::Periodic> transfer, heartbeat;
};
[[nodiscard]] ExpiryTasks StartExpiryTasks(
    base::Loop& loop, base::Executor& pool,
    std::chrono::seconds period = std::chrono::seconds(1800));

// Every "ip:port" of the name's records; the name container's error when it has none.
base::Result<std::set<std::string>> GetAllServiceAddr(const std::string& name);

// Whether a channel whose call just failed still carries calls: not when it is not ready; when
// it is, after a moment for the state to follow a server that closed it (a server that refused
// the call over a live connection keeps it).
bool ReadyAfterFailure(::grpc::Channel& c);

// Dials addr without waiting, plaintext. Cached connections ignore the proxy variables
// (useProxy false); the per-call dials honour them. Each call gets its own connection.
base::Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& addr, bool useProxy);

}  // namespace agent::grpc
