// Shared state of the development upstream: what the control port sets (failures, delays,
// invalid counts), the answers file, the request log and the per-method counts.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tolvik3.pb.h"

namespace devupstream {

// How calls are answered right now; changed at run time through the control port.
struct Behaviour {
  bool failUnavailable = false;  // every call fails with UNAVAILABLE
  int64_t delayMs = 0;           // every call waits this long before answering
  int64_t invalid = 0;           // Update replies report this many invalid points (capped)
};

class UpstreamState {
 public:
  // answersPath: JSON file with "MonitorItems", "MonitorProcesses", "MonitorPorts" and
  // "KlogConfs" (may be empty: empty answers). requestsPath: JSON lines output (may be empty).
  // Tokens are left out of the requests file unless recordTokens is set.
  UpstreamState(std::string answersPath, const std::string& requestsPath, bool quiet,
                bool recordTokens);

  Behaviour behaviour() const;
  void setBehaviour(const Behaviour& b);

  // Logs one request (a readable line on standard output, a JSON line to the requests file),
  // counts it, then applies the delay; returns the status the call must answer with.
  ::grpc::Status onRequest(const std::string& method, const std::string& peer,
                           const google::protobuf::Message& req, int samples,
                           const std::string& example);

  // The answers file, reread when its modification time or size changed.
  ::tolvik3::MonitorItemsResponse monitorItems();
  ::tolvik3::KernelLogConfResponse klogConfs();

  // {"calls":{"Update":n,...},"samples":n,"accepted":{"Update":n,...},"fail":..} for the
  // control port; "accepted" counts the samples of the calls answered with success.
  std::string statsJson() const;

 private:
  void reloadAnswers();

  mutable std::mutex mu_;  // guards everything below
  Behaviour behaviour_;
  std::map<std::string, int64_t> calls_;
  int64_t samples_ = 0;
  std::map<std::string, int64_t> accepted_;
  std::ofstream requests_;
  bool quiet_;
  bool recordTokens_;
  std::string answersPath_;
  int64_t answersStamp_ = -1;
  ::tolvik3::MonitorItemsResponse items_;
  ::tolvik3::KernelLogConfResponse klog_;
};

}  // namespace devupstream
