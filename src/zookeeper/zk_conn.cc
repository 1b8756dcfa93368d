// Session reads and the one-shot child watch.
#include "zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <sstream>

#include "zookeeper/zk_pool.h"

namespace agent::zookeeper {

using base::Result;
using base::Status;

namespace {

constexpr char kInvalidPath[] = "Invalid Path";

std::string typeName(int type) {
  if (type == ZOO_CREATED_EVENT) return "EventNodeCreated";
  if (type == ZOO_DELETED_EVENT) return "EventNodeDeleted";
  if (type == ZOO_CHANGED_EVENT) return "EventNodeDataChanged";
  if (type == ZOO_CHILD_EVENT) return "EventNodeChildrenChanged";
  if (type == ZOO_SESSION_EVENT) return "EventSession";
  if (type == ZOO_NOTWATCHING_EVENT) return "EventNotWatching";
  return "Unknown";
}

// A session event ends a child watch only when the session can never come back; the client
// re-registers watches by itself after a reconnect.
bool endsWatch(int type, int state) {
  if (type != ZOO_SESSION_EVENT) return true;
  return state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE;
}

}  // namespace

SessionState MapState(int s) {
  if (s == ZOO_CONNECTED_STATE) return SessionState::kConnected;
  if (s == ZOO_CONNECTING_STATE || s == ZOO_ASSOCIATING_STATE) return SessionState::kConnecting;
  // 0 is the client's state between two connection attempts; NOTCONNECTED is the state of a
  // handle that has not tried yet.
  if (s == 0 || s == ZOO_NOTCONNECTED_STATE) return SessionState::kDisconnected;
  if (s == ZOO_EXPIRED_SESSION_STATE) return SessionState::kExpired;
  if (s == ZOO_AUTH_FAILED_STATE || s == ZOO_READONLY_STATE) return SessionState::kOther;
  return SessionState::kUnknown;
}

std::string StateName(int s) {
  if (s == ZOO_CONNECTED_STATE) return "ZOO_CONNECTED_STATE";
  if (s == ZOO_CONNECTING_STATE) return "ZOO_CONNECTING_STATE";
  if (s == ZOO_ASSOCIATING_STATE) return "ZOO_ASSOCIATING_STATE";
  if (s == ZOO_NOTCONNECTED_STATE) return "ZOO_NOTCONNECTED_STATE";
  if (s == ZOO_EXPIRED_SESSION_STATE) return "ZOO_EXPIRED_SESSION_STATE";
  if (s == ZOO_AUTH_FAILED_STATE) return "ZOO_AUTH_FAILED_STATE";
  if (s == ZOO_READONLY_STATE) return "ZOO_READONLY_STATE";
  return "unknown state";
}

std::string WatchEvent::String() const {
  std::ostringstream os;
  os << "{Type:" << typeName(type) << " State:" << StateName(state) << " Path:" << path
     << " Err:" << (err.empty() ? "<nil>" : err) << " Server:" << server << "}";
  return os.str();
}

std::optional<WatchEvent> WatchChannel::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

bool WatchChannel::Deliver(WatchEvent ev) {
  if (onEvent_) {
    // No waiter: the session holds this channel for as long as it can call back.
    {
      std::lock_guard lock(mu_);
      if (event_) return false;
      event_ = ev;
      calling_ = true;
    }
    onEvent_(ev);
    std::lock_guard lock(mu_);
    calling_ = false;
    return true;
  }
  // Notify before letting go of the lock: once the event is visible the waiter may return and
  // the last holder may free this channel, so nothing here may touch it after the unlock.
  std::lock_guard lock(mu_);
  if (event_) return false;
  event_ = std::move(ev);
  cv_.notify_all();
  return true;
}

std::optional<WatchEvent> WatchChannel::Peek() const {
  std::lock_guard lock(mu_);
  return event_;
}

bool WatchChannel::Finished() const {
  std::lock_guard lock(mu_);
  return event_ && event_->type != ZOO_SESSION_EVENT && !calling_;
}

ZkConn::ZkConn(std::string connStr) : connStr_(std::move(connStr)) {}

ZkConn::~ZkConn() {
  // Joins the client's threads, so no callback runs after this point.
  if (zh_ != nullptr) zookeeper_close(zh_);
}

int ZkConn::RawState() const { return zh_ == nullptr ? 0 : zoo_state(zh_); }

SessionState ZkConn::State() const { return MapState(RawState()); }

int64_t ZkConn::SessionId() const {
  const clientid_t* id = zh_ == nullptr ? nullptr : zoo_client_id(zh_);
  return id == nullptr ? 0 : id->client_id;
}

std::string ZkConn::SessionPasswd() const {
  const clientid_t* id = zh_ == nullptr ? nullptr : zoo_client_id(zh_);
  return id == nullptr ? std::string() : std::string(id->passwd, sizeof id->passwd);
}

void ZkConn::sessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* self = static_cast<ZkConn*>(ctx);
  {
    std::lock_guard lock(self->eventsMu_);
    if (!self->collecting_) return;
    self->states_.push_back(state);
  }
  self->eventsCv_.notify_all();
}

int ZkConn::awaitState(int waitMs) {
  std::unique_lock lock(eventsMu_);
  eventsCv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !states_.empty(); });
  if (!states_.empty()) {
    const int s = states_.front();
    states_.pop_front();
    return s;
  }
  lock.unlock();
  // No event within the wait: a handle that is between attempts is still connecting.
  const int s = RawState();
  return MapState(s) == SessionState::kDisconnected ? ZOO_CONNECTING_STATE : s;
}

void ZkConn::stopCollecting() {
  std::lock_guard lock(eventsMu_);
  collecting_ = false;
  states_.clear();
}

void ZkConn::childWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  if (ctx == nullptr || !endsWatch(type, state)) return;
  auto* self = static_cast<const ZkConn*>(zoo_get_context(zh));
  WatchEvent ev;
  ev.type = type;
  ev.state = state;
  ev.path = path == nullptr ? "" : path;
  if (type == ZOO_SESSION_EVENT)
    ev.err = state == ZOO_EXPIRED_SESSION_STATE ? zerror(ZSESSIONEXPIRED) : zerror(ZAUTHFAILED);
  if (self != nullptr) ev.server = self->connStr_;
  static_cast<WatchChannel*>(ctx)->Deliver(std::move(ev));
}

Result<std::string> ZkConn::getOnce(const std::string& path) const {
  std::string buf(4096, '\0');
  for (;;) {
    int len = static_cast<int>(buf.size());
    Stat stat{};
    const int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return Status::Error(zerror(rc));
    // The data can outgrow the buffer; ask again with room for all of it.
    if (stat.dataLength > static_cast<int>(buf.size())) {
      buf.resize(static_cast<size_t>(stat.dataLength));
      continue;
    }
    buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
    return buf;
  }
}

Result<std::vector<std::string>> ZkConn::childrenOnce(const std::string& path) const {
  String_vector names{};
  const int rc = zoo_get_children(zh_, path.c_str(), 0, &names);
  if (rc != ZOK) return Status::Error(zerror(rc));
  std::vector<std::string> out(names.data, names.data + names.count);
  deallocate_String_vector(&names);
  return out;
}

Result<std::string> ZkConn::GetNode(const std::string& path) const {
  if (path.empty()) return Status::Error(kInvalidPath);
  if (State() != SessionState::kDisconnected) return getOnce(path);
  auto connStr = getConnstrByConn(this);
  if (!connStr.ok()) return connStr.status();
  auto fresh = GetZkInstance(*connStr);
  if (!fresh.ok()) return fresh.status();
  return (*fresh)->getOnce(path);
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) const {
  if (path.empty()) return Status::Error(kInvalidPath);
  if (State() != SessionState::kDisconnected) return childrenOnce(path);
  auto connStr = getConnstrByConn(this);
  if (!connStr.ok()) return connStr.status();
  auto fresh = GetZkInstance(*connStr);
  if (!fresh.ok()) return fresh.status();
  return (*fresh)->childrenOnce(path);
}

Result<ZkConn::WatchedChildren> ZkConn::ChildrenW(const std::string& path,
                                                  WatchChannel::Callback onEvent) {
  if (path.empty()) return Status::Error(kInvalidPath);
  auto channel = onEvent ? std::make_shared<WatchChannel>(std::move(onEvent))
                         : std::make_shared<WatchChannel>();
  {
    std::lock_guard lock(watchesMu_);
    // A channel that saw a node event is finished for the client too; session-ended ones stay
    // because the client may still hold them.
    std::erase_if(watches_, [](const std::shared_ptr<WatchChannel>& c) { return c->Finished(); });
    watches_.push_back(channel);
  }
  String_vector names{};
  const int rc = zoo_wget_children(zh_, path.c_str(), childWatcher, channel.get(), &names);
  if (rc != ZOK) {
    // The client registers the watch only with a successful answer.
    std::lock_guard lock(watchesMu_);
    std::erase(watches_, channel);
    return Status::Error(zerror(rc));
  }
  WatchedChildren out;
  out.children.assign(names.data, names.data + names.count);
  deallocate_String_vector(&names);
  out.events = std::move(channel);
  return out;
}

}  // namespace agent::zookeeper
