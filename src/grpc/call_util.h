// Pieces shared by the transfer and heartbeat calls: addresses and deadlines.
#pragma once

#include <grpcpp/client_context.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "define/status.h"
#include "tolvik3.pb.h"

namespace agent::grpc {

// transfer.addr when set, else "ip:port" of a random instance of transferns.
define::Result<std::string> ResolveTransferAddr(const config::GlobalConfig& cfg);
// "ip:port" of a random instance of transfergray.
define::Result<std::string> ResolveGrayAddr();
// Deadline of seconds from now.
void SetDeadline(::grpc::ClientContext& ctx, int64_t seconds);

}  // namespace agent::grpc
