// One ZooKeeper session (ZkConn) over the C client: node reads, child listings with and without
// a one-shot watch, and the session state in the few kinds the agent tells apart.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"

typedef struct _zhandle zhandle_t;

namespace agent::zookeeper {

// Session states the wrapper distinguishes. The client has no separate "has session" state:
// a session is usable exactly when it is connected.
enum class SessionState { kDisconnected, kConnecting, kConnected, kExpired, kUnknown, kOther };

// Maps a raw client state (zoo_state or a session event) onto SessionState.
SessionState MapState(int clientState);
// The client's name of a raw state ("ZOO_EXPIRED_SESSION_STATE", ...), "unknown state" if none.
std::string StateName(int clientState);

// The single event that ends a child watch: a change of the children, or the end of the watch
// because the session was lost.
struct WatchEvent {
  int type = 0;   // raw client event type (ZOO_CHILD_EVENT, ZOO_SESSION_EVENT, ...)
  int state = 0;  // raw client state when it fired
  std::string path;
  std::string err;     // "" or why the watch ended
  std::string server;  // connection string of the session that set the watch
  // "{Type:... State:... Path:... Err:... Server:...}" for log lines.
  std::string String() const;
};

// Delivers exactly one WatchEvent from the client's thread: to a waiting task, or to a callback
// that runs on the client's completion thread (it must not wait, and must make no synchronous
// client call: that call's answer would need this very thread). Thread-safe.
class WatchChannel {
 public:
  using Callback = std::function<void(const WatchEvent&)>;
  WatchChannel() = default;
  explicit WatchChannel(Callback onEvent) : onEvent_(std::move(onEvent)) {}

  // Blocks until the event arrives; nullopt when stop is requested first.
  std::optional<WatchEvent> Wait(std::stop_token stop);
  // Stores ev when nothing was delivered yet, then calls the callback once; later calls are
  // ignored. Returns whether stored.
  bool Deliver(WatchEvent ev);
  // The delivered event, if any, without waiting.
  std::optional<WatchEvent> Peek() const;
  // A node event was delivered and its callback (if any) has returned: the client is done
  // with this channel.
  bool Finished() const;

 private:
  mutable std::mutex mu_;  // guards event_
  std::optional<WatchEvent> event_;
  bool calling_ = false;  // the callback is running
  std::condition_variable_any cv_;
  const Callback onEvent_;
};

class ZkConn;
using ZkConnPtr = std::shared_ptr<ZkConn>;

// One session. Created by initZkConn; closed when the last holder lets go (pooled sessions and
// sessions with a waiting watch task stay open). Reads are safe from any thread.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The raw client connection ("conn").
  zhandle_t* conn() const { return zh_; }
  int RawState() const;
  SessionState State() const;
  // Session id and password while connected (tests use them to end the session server-side).
  int64_t SessionId() const;
  std::string SessionPasswd() const;

  // Node data. "Invalid Path" for an empty path (no network traffic); a disconnected session is
  // replaced through the pool and the read repeated on the new one; client errors pass through.
  [[nodiscard]] base::Result<std::string> GetNode(const std::string& path) const;
  // Child names (not full paths), same rules as GetNode.
  [[nodiscard]] base::Result<std::vector<std::string>> ListChildren(const std::string& path) const;

  struct WatchedChildren {
    std::vector<std::string> children;
    std::shared_ptr<WatchChannel> events;  // receives exactly one event
  };
  // Child names with a one-shot watch set on this session (no reconnect: the watch belongs to
  // the session it was set on). onEvent, when given, receives the event on the client's
  // completion thread (see WatchChannel).
  [[nodiscard]] base::Result<WatchedChildren> ChildrenW(const std::string& path,
                                                        WatchChannel::Callback onEvent = nullptr);

 private:
  friend base::Result<ZkConnPtr> initZkConn(const std::string& connStr);
  explicit ZkConn(std::string connStr);
  static void sessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  static void childWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  // The next queued session state, waiting up to waitMs for one; the current state if none.
  int awaitState(int waitMs);
  void stopCollecting();
  base::Result<std::string> getOnce(const std::string& path) const;
  base::Result<std::vector<std::string>> childrenOnce(const std::string& path) const;

  const std::string connStr_;
  zhandle_t* zh_ = nullptr;

  std::mutex eventsMu_;  // guards collecting_ and states_
  bool collecting_ = true;
  std::deque<int> states_;
  std::condition_variable eventsCv_;

  std::mutex watchesMu_;  // guards watches_
  // Channels handed to the client as watch contexts; they live as long as the session so a
  // late callback never touches freed memory.
  std::vector<std::shared_ptr<WatchChannel>> watches_;
};

}  // namespace agent::zookeeper
