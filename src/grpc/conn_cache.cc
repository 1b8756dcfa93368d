// The connection cache: check-out, hand-back, expiry and the statistics views.
#include "grpc/conn_cache.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <climits>
#include <ctime>
#include <utility>

#include "config/config.h"
#include "grpc/hash_ring.h"
#include "log/log.h"
#include "nameservice/name_container.h"

namespace agent::grpc {

// Pools idle gRPC channels by address. A check-out moves a connection out of its list, checkOut
// replaces a broken one by dialling, and the lease gives it back through Close and RestoreConn. A
// key is created by the first dial to an address and lasts until a sweep removes it; a connection
// that returns to a missing key is closed. mu_ covers only the map and its lists, so dialling and
// closing happen outside it.
bool GrpcConn::Broken() const {
  if (!C) return true;
  auto s = C->GetState(false);
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

void GrpcConn::Close(std::unique_ptr<GrpcConn> conn) {
  if (!conn) return;
  // Clearing the flag keeps an old failure from following the connection into its next check-out.
  const bool failed = std::exchange(conn->callFailed, false);
  // The order matters: ReadyAfterFailure may wait, so it runs last and only after a failed call.
  if (conn->Broken() || conn->gCache == nullptr || (failed && !ReadyAfterFailure(*conn->C))) {
    // Dropping the channel closes it; the library reports no close error.
    conn.reset();
    return;
  }
  GrpcCache* cache = conn->gCache;
  // Copied first, because the move in the next call leaves conn empty and its addr out of reach.
  std::string addr = conn->addr;
  cache->RestoreConn(std::move(conn), addr);
}

namespace {

// How long a channel still reported ready after a failed call may take to show that its server
// closed it: the state follows the call's failure by a moment.
constexpr std::chrono::milliseconds kStateSettle{20};

}  // namespace

bool ReadyAfterFailure(::grpc::Channel& c) {
  if (c.GetState(false) != GRPC_CHANNEL_READY) return false;
  // Returns as soon as the state leaves ready, else after 20 ms, so a failed call over a live
  // connection costs the full wait. The result is not needed, as the state is read again.
  c.WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + kStateSettle);
  return c.GetState(false) == GRPC_CHANNEL_READY;
}

base::Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& addr, bool useProxy) {
  if (addr.empty()) return base::Status::Error("empty target address");
  ::grpc::ChannelArguments args;
  // A private subchannel pool: every dial is its own HTTP/2 connection, as the cache counts them.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!useProxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Small unary calls a few times a minute: no bandwidth probing pings (and the timer wake-ups
  // they bring), no transparent retries (delivery has its own), no channel statistics.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // No keepalive pings, as by default, but said outright: left unset, the library still arms a
  // keepalive timer weeks ahead, and again at every read of a connection; said, it arms none.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  if (!ch) return base::Status::Error("cannot create channel to " + addr);
  return ch;
}

// The common end of both getters. Call it without mu_ held, since it may dial and takes the lock
// itself. If the idle connection came from A and is broken, the new one goes to addr B, with
// created true and pooledAddr empty.
base::Result<CheckedOut> GrpcCache::checkOut(std::unique_ptr<GrpcConn> idle, std::string pooledAddr,
                                             const std::string& addr) {
  if (idle && idle->Broken()) {
    log::WARNF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n",
               idle->addr.c_str());
    idle.reset();  // closes it
  }
  if (idle) {
    CheckedOut out;
    out.conn = ConnLease(std::move(idle));
    out.pooledAddr = std::move(pooledAddr);
    return out;
  }
  auto ch = Dial(addr, false);
  if (!ch) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.error().c_str(),
                addr.c_str());
    return ch.status();
  }
  auto conn = std::make_unique<GrpcConn>();
  conn->C = std::move(ch.value());
  conn->addr = addr;
  conn->timeStamp = clock_.NowUnix();
  conn->gCache = this;
  {
    std::unique_lock lock(mu_);
    // Makes the key that RestoreConn looks for, without which the connection would be closed on
    // its return. An existing list is left untouched.
    grpcCache_.try_emplace(addr);
  }
  CheckedOut out;
  out.conn = ConnLease(std::move(conn));
  out.created = true;
  return out;
}

// addr is only the fallback for dialling: the connection returned may lead to another address,
// which conn->addr tells.
base::Result<CheckedOut> GrpcCache::GetOneConn(const std::string& addr) {
  std::unique_ptr<GrpcConn> idle;
  std::string pooled;
  {
    std::unique_lock lock(mu_);
    // The walk starts at a random key and wraps round, so that a fleet does not lean on the
    // first transfer server in the map's order.
    const size_t n = grpcCache_.size();
    auto it = grpcCache_.begin();
    if (n > 1) std::advance(it, rand_(static_cast<int64_t>(n)));
    for (size_t i = 0; i < n; ++i, ++it) {
      // With three keys and a start at index 2, the walk visits 2, 0, 1, so each list is looked at
      // once.
      if (it == grpcCache_.end()) it = grpcCache_.begin();
      auto& [key, list] = *it;
      if (list.empty()) continue;
      idle = std::move(list.front());
      // Taken from the front and handed back at the end, so the idle connections of an address
      // take turns.
      list.erase(list.begin());
      pooled = key;
      break;
    }
  }
  return checkOut(std::move(idle), std::move(pooled), addr);
}

base::Result<CheckedOut> GrpcCache::GetOneHbsConn(std::string* chosenAddr) {
  if (chosenAddr) chosenAddr->clear();
  auto addrs = GetAllServiceAddr(nameservice::kHeartbeatNs);
  if (!addrs) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error().c_str());
    return addrs.status();
  }
  // Built anew on each call, so a change in the server list takes effect at the next check-out.
  HashRing ring(addrs.value());
  auto chosen = ring.Get(config::Get()->Ip);
  if (!chosen) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n",
                chosen.error().c_str());
    return chosen.status();
  }
  const std::string& addr = chosen.value();
  // Set before the dial, so the caller knows the address even when dialling fails.
  if (chosenAddr) *chosenAddr = addr;
  std::unique_ptr<GrpcConn> idle;
  std::string pooled;
  {
    std::unique_lock lock(mu_);
    // Only the chosen address will do here; idle connections to other servers stay where they are.
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end() && !it->second.empty()) {
      idle = std::move(it->second.front());
      it->second.erase(it->second.begin());
      pooled = addr;
    }
  }
  return checkOut(std::move(idle), std::move(pooled), addr);
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  if (!conn) return;
  {
    std::unique_lock lock(mu_);
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      conn->timeStamp = clock_.NowUnix();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  // The address expired while the connection was out: close it, outside the lock.
  conn.reset();
}

// The lock is taken anew for each address, so other threads get in between. Connections that are
// checked out are not in the list; they are closed on return unless a new dial has made the key
// again.
void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::vector<std::unique_ptr<GrpcConn>> list;
    {
      std::unique_lock lock(mu_);
      auto it = grpcCache_.find(addr);
      if (it == grpcCache_.end()) continue;
      list = std::move(it->second);
      grpcCache_.erase(it);
    }
    list.clear();  // closes them, outside the lock
  }
}

void GrpcCache::SweepExpired(const std::string& name) {
  auto current = GetAllServiceAddr(name);
  // A failed lookup ends the sweep, so a name service outage does not empty the cache.
  if (!current) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", current.error().c_str());
    return;
  }
  std::vector<std::string> expired;
  {
    // Reading needs only the shared lock. It has to be released before ClearConn, which locks the
    // same mutex exclusively.
    std::shared_lock lock(mu_);
    for (const auto& [key, list] : grpcCache_)
      if (!current->count(key)) expired.push_back(key);
  }
  if (expired.empty()) return;
  std::string text = "[";
  for (size_t i = 0; i < expired.size(); ++i) text += (i ? " " : "") + expired[i];
  text += "]";
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", text.c_str());
  ClearConn(expired);
}

std::unique_ptr<base::Periodic> GrpcCache::ClearExpireConns(const std::string& name,
                                                            base::Loop& loop, base::Executor& pool,
                                                            std::chrono::seconds period) {
  if (period <= std::chrono::seconds(0)) period = std::chrono::seconds(1800);
  // The task holds a plain pointer to this cache, so the cache must outlive it.
  return std::make_unique<base::Periodic>(loop, &pool, base::Periodic::Options{.period = period},
                                          [this, name](std::stop_token) { SweepExpired(name); });
}

std::map<std::string, int> GrpcCache::GetConnNums() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [key, list] : grpcCache_) out[key] = static_cast<int>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, list] : grpcCache_) {
    if (list.empty()) continue;
    auto& times = out[key];
    for (const auto& c : list) {
      std::time_t t = static_cast<std::time_t>(c->timeStamp);
      // localtime_r fills the local tm, so threads do not share a static buffer as with localtime.
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      times.emplace_back(buf);
    }
  }
  return out;
}

GrpcCache& GGrpcCache() {
  // Never deleted, so leases and expiry tasks that end late in shutdown still find their cache.
  static GrpcCache* cache = new GrpcCache();  // lives until the process ends
  return *cache;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* cache = new GrpcCache();  // lives until the process ends
  return *cache;
}

void CreateCaches() {
  GGrpcCache();
  HbsGrpcCache();
}

ExpiryTasks StartExpiryTasks(base::Loop& loop, base::Executor& pool, std::chrono::seconds period) {
  return {GGrpcCache().ClearExpireConns(nameservice::kTransferNs, loop, pool, period),
          HbsGrpcCache().ClearExpireConns(nameservice::kHeartbeatNs, loop, pool, period)};
}

// The set drops duplicate records and sorts the rest, so the ring does not depend on the order of
// the listing.
base::Result<std::set<std::string>> GetAllServiceAddr(const std::string& name) {
  auto records = nameservice::Names().GetNameBatch(name);
  if (!records) return records.status();
  std::set<std::string> out;
  for (const auto& r : records.value()) out.insert(r.ip + ":" + std::to_string(r.port));
  return out;
}

}  // namespace agent::grpc
