// UploadChannels: a short list, most recently used first.
#include "grpc/upload_channels.h"

#include "grpc/conn_cache.h"

namespace agent::grpc {
// The lock covers the list but not the dialling, so a slow connect does not hold up threads using
// other addresses. Threads that miss at the same time each dial and add their own entry.
base::Result<std::shared_ptr<::grpc::Channel>> UploadChannels::Get(const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if (it->first != addr) continue;
      auto state = it->second->GetState(false);
      if (state == GRPC_CHANNEL_SHUTDOWN) {
        channels_.erase(it);
        break;
      }
      channels_.splice(channels_.begin(), channels_, it);
      return channels_.front().second;
    }
  }
  auto ch = Dial(addr, true);
  if (!ch) return ch.status();
  // Declared before the lock guard and so destroyed after it, once the mutex is free again.
  std::shared_ptr<::grpc::Channel> old;  // closed outside the lock
  std::lock_guard lock(mu_);
  channels_.emplace_front(addr, ch.value());
  if (channels_.size() > kMaxAddresses) {
    old = std::move(channels_.back().second);
    channels_.pop_back();
  }
  return ch;
}

void UploadChannels::CallFailed(const std::string& addr,
                                const std::shared_ptr<::grpc::Channel>& ch) {
  if (ReadyAfterFailure(*ch)) return;
  std::lock_guard lock(mu_);
  // The channel is compared as well as the address, so a newer channel stored for the same address
  // stays in the list.
  channels_.remove_if([&](const auto& e) { return e.first == addr && e.second == ch; });
}

size_t UploadChannels::Size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

// Created on first use and never deleted, so no static destructor can remove the list while an
// upload still uses it.
UploadChannels& PlainUploadChannels() {
  static auto* c = new UploadChannels();
  return *c;
}

UploadChannels& GrayUploadChannels() {
  static auto* c = new UploadChannels();
  return *c;
}

}  // namespace agent::grpc
