// Pieces shared by the transfer and heartbeat calls: addresses, deadlines, token-free copies.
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
// A copy of req with Token cleared, for log lines.
::tolvik3::TransferRequest WithoutToken(const ::tolvik3::TransferRequest& req);

}  // namespace agent::grpc
