// The long-lived channels of the uploads other programs hand to the agent: one per transfer
// address, kept between calls, so that a steady stream of uploads does not dial (and leave a
// closed connection behind) per call. Kept apart from the connection caches and their gauges.
#pragma once

#include <grpcpp/channel.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/status.h"

namespace agent::grpc {

class UploadChannels {
 public:
  // Addresses kept at once; the least recently used goes when another comes.
  static constexpr size_t kMaxAddresses = 8;

  // The channel for addr, dialled when there is none yet. Thread-safe.
  base::Result<std::shared_ptr<::grpc::Channel>> Get(const std::string& addr);
  // After a failed call over ch: forgets it when it is no longer ready (its server closed it),
  // so the next call dials again; keeps it when the server refused over a live connection.
  void CallFailed(const std::string& addr, const std::shared_ptr<::grpc::Channel>& ch);
  // Addresses with a channel now.
  size_t Size() const;

 private:
  mutable std::mutex mu_;  // guards channels_
  std::list<std::pair<std::string, std::shared_ptr<::grpc::Channel>>> channels_;  // newest first
};

// The process's channels for the plain and the gray uploads.
UploadChannels& PlainUploadChannels();
UploadChannels& GrayUploadChannels();

}  // namespace agent::grpc
