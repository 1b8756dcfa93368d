// Calls to this host's heartbeat server (chosen by HbsGrpcCache's hash ring), each with a
// deadline of heartbeat.timeout seconds and a fresh session id.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "tolvik3.pb.h"

namespace agent::grpc {

// The plugins, processes and ports assigned to ip. Thread-safe.
base::Result<::tolvik3::MonitorItemsResponse> MinePlugins(const std::string& ip);
// The alive signal with a running count. Thread-safe.
base::Result<::tolvik3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip);
// The kernel-log keyword rules for ip. Thread-safe.
base::Result<::tolvik3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);
// Reports the agent's version. Thread-safe.
base::Status ReportVersion(const std::string& ip, const std::string& version);

}  // namespace agent::grpc
