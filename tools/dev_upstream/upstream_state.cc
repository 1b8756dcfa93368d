// Request logging, run-time behaviour and the answers file of the development upstream.
#include "upstream_state.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "file/file.h"
#include "message/json_codec.h"
#include "message/json_writer.h"

namespace devupstream {

// Keeps what the services and the control port share, under one mutex. A call enters through
// onRequest(), which logs and counts it with the behaviour valid at that moment, then waits and
// picks the status without the lock. monitorItems() and klogConfs() check the answers file first
// and return copies, so no caller holds a reference to a member. statsJson() reads counts and
// behaviour under one lock, giving a consistent picture. The requests file is opened once, in
// append mode, and an empty path leaves it closed.
UpstreamState::UpstreamState(std::string answersPath, const std::string& requestsPath, bool quiet,
                             bool recordTokens)
    : quiet_(quiet), recordTokens_(recordTokens), answersPath_(std::move(answersPath)) {
  if (!requestsPath.empty()) requests_.open(requestsPath, std::ios::app);
}

Behaviour UpstreamState::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

void UpstreamState::setBehaviour(const Behaviour& b) {
  std::lock_guard lock(mu_);
  behaviour_ = b;
}

::grpc::Status UpstreamState::onRequest(const std::string& method, const std::string& peer,
                                        const google::protobuf::Message& req, int samples,
                                        const std::string& example) {
  // Copied under the lock so that the delay and the status below use one setting, even if /set
  // changes it during the wait.
  Behaviour b;
  {
    std::lock_guard lock(mu_);
    b = behaviour_;
    ++calls_[method];
    samples_ += samples;
    if (!b.failUnavailable) accepted_[method] += samples;
    if (!quiet_) {
      std::printf("%s peer=%s samples=%d example=%s\n", method.c_str(), peer.c_str(), samples,
                  example.empty() ? "-" : example.c_str());
      std::fflush(stdout);
    }
    if (requests_.is_open()) {
      // A request's token is a credential: kept out of the file unless asked for.
      std::unique_ptr<google::protobuf::Message> copy(req.New());
      copy->CopyFrom(req);
      const auto* token = copy->GetDescriptor()->FindFieldByName("Token");
      // Read before the field is cleared, so that the log still tells whether a token came.
      bool hadToken = token && copy->GetReflection()->HasField(*copy, token);
      if (token && !recordTokens_) copy->GetReflection()->ClearField(copy.get(), token);
      auto json = agent::message::ToJson(*copy);
      agent::message::JsonWriter w;
      w.BeginObject();
      w.Key("method");
      w.String(method);
      w.Key("peer");
      w.String(peer);
      if (token) {
        w.Key("token_set");
        w.Bool(hadToken);
      }
      w.Key("request");
      // A request that cannot be turned into JSON is logged with the error text as a string, which
      // keeps the line valid JSON.
      if (json.ok())
        w.Raw(json.value());
      else
        w.String(json.error());
      w.EndObject();
      requests_ << w.str() << '\n';
      requests_.flush();
    }
  }
  // Outside the lock: sleeping with mu_ held would stall every other call and the control port.
  if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
  if (b.failUnavailable)
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "dev-upstream told to fail");
  return ::grpc::Status::OK;
}

// The caller must hold mu_, as monitorItems() and klogConfs() do.
void UpstreamState::reloadAnswers() {
  if (answersPath_.empty()) return;
  struct stat st {};
  if (::stat(answersPath_.c_str(), &st) != 0) return;
  // Time in nanoseconds plus size: 2 s and 5 ns with 100 bytes give 2000000105.
  int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec +
                  static_cast<int64_t>(st.st_size);
  if (stamp == answersStamp_) return;
  // Stored before the file is read, so a broken file is reported once and not tried again until it
  // changes; the last good answers stay in use.
  answersStamp_ = stamp;
  auto text = agent::file::ToString(answersPath_);
  if (!text.ok()) {
    std::fprintf(stderr, "answers file %s: %s\n", answersPath_.c_str(), text.error().c_str());
    return;
  }
  // One document holds both answers; each reader takes the keys of its own message.
  ::tolvik3::MonitorItemsResponse items;
  ::tolvik3::KernelLogConfResponse klog;
  auto a = agent::message::FromJson(text.value(), &items);
  auto k = agent::message::FromJson(text.value(), &klog);
  // Both must parse before either member is replaced, so the two answers come from the same
  // document.
  if (!a.ok() || !k.ok()) {
    std::fprintf(stderr, "answers file %s not used: %s\n", answersPath_.c_str(),
                 (!a.ok() ? a : k).message().c_str());
    return;
  }
  items_ = std::move(items);
  klog_ = std::move(klog);
  std::fprintf(stderr, "answers file %s loaded: %d plugins, %d processes, %d ports, %d rules\n",
               answersPath_.c_str(), items_.monitoritems_size(), items_.monitorprocesses_size(),
               items_.monitorports_size(), klog_.klogconfs_size());
}

::tolvik3::MonitorItemsResponse UpstreamState::monitorItems() {
  std::lock_guard lock(mu_);
  reloadAnswers();
  return items_;
}

::tolvik3::KernelLogConfResponse UpstreamState::klogConfs() {
  std::lock_guard lock(mu_);
  reloadAnswers();
  return klog_;
}

std::string UpstreamState::statsJson() const {
  std::lock_guard lock(mu_);
  agent::message::JsonWriter w;
  w.BeginObject();
  w.Key("calls");
  w.BeginObject();
  // std::map keeps the methods sorted by name, so the output order is stable.
  for (const auto& [m, n] : calls_) {
    w.Key(m);
    w.Int(n);
  }
  w.EndObject();
  w.Key("samples");
  w.Int(samples_);
  w.Key("accepted");
  w.BeginObject();
  for (const auto& [m, n] : accepted_) {
    w.Key(m);
    w.Int(n);
  }
  w.EndObject();
  w.Key("fail");
  w.Bool(behaviour_.failUnavailable);
  w.Key("delay_ms");
  w.Int(behaviour_.delayMs);
  w.Key("invalid");
  w.Int(behaviour_.invalid);
  w.EndObject();
  return w.Take();
}

}  // namespace devupstream
