// ZooKeeper registration over the C client.
#include "zk_register.h"

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "namenode.pb.h"

namespace devupstream {

// Holds one ZooKeeper session and creates the nodes tied to it. Register() opens a session through
// connect(), waits until watcher() reports it connected, then registerAll() makes the parents and
// one ephemeral child per path. The client library calls watcher() on its own thread, so state is
// passed under mu and cv wakes the waiting connect(). KeepAlive() reads the same state and, after
// an expiry, goes through Register() again, which replaces the handle.
struct ZkRegistrar::Impl {
  std::string connStr;
  std::vector<std::string> paths;
  std::string data;  // encoded NameNodeContent
  zhandle_t* zh = nullptr;
  std::mutex mu;  // guards state
  std::condition_variable cv;
  int state = 0;

  static void watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Impl*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lock(self->mu);
    self->state = state;
    self->cv.notify_all();
  }

  void close() {
    if (zh) zookeeper_close(zh);
    zh = nullptr;
  }

  bool connect(int timeoutMs) {
    // Closed before mu is taken: zookeeper_close() waits for the client's threads, and watcher()
    // on one of them may need mu.
    close();
    {
      std::lock_guard lock(mu);
      // Cleared so that a connected state left by the last session cannot end the wait below.
      state = 0;
    }
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    zh = zookeeper_init(connStr.c_str(), &Impl::watcher, 30000, nullptr, this, 0);
    if (!zh) {
      std::fprintf(stderr, "zookeeper_init %s failed\n", connStr.c_str());
      return false;
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return state == ZOO_CONNECTED_STATE; })) {
      std::fprintf(stderr, "no ZooKeeper session with %s\n", connStr.c_str());
      return false;
    }
    return true;
  }

  bool ensureParents(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      // Goes on only at a '/' or at the end: /monitor/hbs gives /monitor and then /monitor/hbs.
      if (pos != path.size() && path[pos] != '/') continue;
      std::string part = path.substr(0, pos);
      int rc = zoo_create(zh, part.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT,
                          nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) {
        std::fprintf(stderr, "create %s: %s\n", part.c_str(), zerror(rc));
        return false;
      }
    }
    return true;
  }

  bool registerAll() {
    for (const auto& p : paths) {
      if (!ensureParents(p)) return false;
      std::string child = p + "/dev-upstream-";
      char created[512];
      // The server appends a sequence number to the name, so created receives the full path.
      int rc = zoo_create(zh, child.c_str(), data.data(), static_cast<int>(data.size()),
                          &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL_SEQUENTIAL, created, sizeof created);
      if (rc != ZOK) {
        std::fprintf(stderr, "create %s: %s\n", child.c_str(), zerror(rc));
        return false;
      }
      std::fprintf(stderr, "registered %s\n", created);
    }
    return true;
  }
};

ZkRegistrar::ZkRegistrar(std::string connStr, std::vector<std::string> paths, std::string ip,
                         int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->connStr = std::move(connStr);
  impl_->paths = std::move(paths);
  tolvik3::NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(static_cast<uint32_t>(port));
  impl_->data = rec.SerializeAsString();
}

ZkRegistrar::~ZkRegistrar() { impl_->close(); }

bool ZkRegistrar::Register(int timeoutMs) {
  return impl_->connect(timeoutMs) && impl_->registerAll();
}

void ZkRegistrar::KeepAlive() {
  int state;
  {
    std::lock_guard lock(impl_->mu);
    state = impl_->state;
  }
  // A mere disconnect is left to the client library, which reconnects by itself; only an expired
  // session has lost its ephemeral nodes and needs new ones.
  if (state != ZOO_EXPIRED_SESSION_STATE) return;
  std::fprintf(stderr, "ZooKeeper session expired, registering again\n");
  Register();
}

}  // namespace devupstream
