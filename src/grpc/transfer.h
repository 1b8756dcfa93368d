// Calls to the transfer servers: the agent's own batches (cached connection), text samples,
// the gray copy, and uploads that other programs on the host hand to the agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "define/metric_value.h"
#include "grpc/outcome.h"
#include "tolvik3.pb.h"

namespace agent::grpc {

// Sends batch to transfer.addr, else to a random instance of transferns, over a connection of
// GGrpcCache, with a deadline of transfer.timeout seconds. An empty batch returns ok at once.
// attempt (0, 1, 2) only decides whether the request is logged (attempt 0). Thread-safe.
base::Status Update(const std::vector<define::MetricValue>& batch, int attempt);
// The same, also telling the caller how a failure should be treated (outcome may be null).
base::Status Update(const std::vector<define::MetricValue>& batch, int attempt,
                    SendOutcome* outcome);

// Sends text-valued samples over a connection dialled for this call. Thread-safe.
base::Status StringUpdate(const std::vector<::tolvik3::TransferStringRequest::MetricValue>& values);

// Sends batch to a random instance of transfergray over a connection dialled for this call;
// fails with "get UpdateGary addr from zk failed" when there is none. An empty batch is sent.
base::Status UpdateGray(const std::vector<define::MetricValue>& batch);
base::Status UpdateGray(const std::vector<define::MetricValue>& batch, SendOutcome* outcome);

// The result map of an upload: "Total", "Valid", "Invalid", "SessionId"/"SessionID",
// "Message", "RetCode".
using ResultMap = std::map<std::string, std::variant<int64_t, std::string>>;

struct UploadResult {
  base::Status status;  // decides success; the map explains a failure to the caller
  ResultMap result;
};

// Sends a request built by another program. Fills in an empty Ip (configured ip) and an empty
// SessionId (fresh one) in req; refuses a request without Token. quiet != 0 skips the request
// log line. Thread-safe.
[[nodiscard]] UploadResult ThirdPartUpload(::tolvik3::TransferRequest& req, int quiet);
// The same request to the gray transfer (transfergray only); the map has no "RetCode".
[[nodiscard]] UploadResult ThirdPartGrayUpload(::tolvik3::TransferRequest& req, int quiet);

// The map as one JSON object, keys in ascending order.
std::string ResultMapToJson(const ResultMap& m);

}  // namespace agent::grpc
