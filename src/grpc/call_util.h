// Pieces shared by the transfer and heartbeat calls: addresses and deadlines.
#pragma once

#include <grpcpp/client_context.h>

#include <cstdint>
#include <string>

#include "base/status.h"
#include "config/config.h"
#include "tolvik3.pb.h"

namespace agent::grpc {

// transfer.addr when set, else "ip:port" of a random instance of transferns.
base::Result<std::string> ResolveTransferAddr(const config::GlobalConfig& cfg);
// "ip:port" of a random instance of transfergray.
base::Result<std::string> ResolveGrayAddr();
// Deadline of seconds from now.
void SetDeadline(::grpc::ClientContext& ctx, int64_t seconds);

}  // namespace agent::grpc
