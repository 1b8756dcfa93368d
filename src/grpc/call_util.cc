// Addresses and deadlines for the upstream calls.
#include "grpc/call_util.h"

#include <chrono>

#include "base/duration.h"
#include "nameservice/name_container.h"

namespace agent::grpc {
namespace {

// Finds "ip:port" addresses for upstream calls and sets their deadlines; both resolvers end in
// this lookup, and its error status reaches their callers.
base::Result<std::string> instanceAddr(const std::string& name) {
  auto rec = nameservice::Names().GetName(name);
  if (!rec) return rec.status();
  return rec->first + ":" + std::to_string(rec->second);
}

}  // namespace

base::Result<std::string> ResolveTransferAddr(const config::GlobalConfig& cfg) {
  // A configured address is returned as it stands, without a lookup.
  if (!cfg.Transfer.Addr.empty()) return cfg.Transfer.Addr;
  return instanceAddr(nameservice::kTransferNs);
}

base::Result<std::string> ResolveGrayAddr() { return instanceAddr(nameservice::kTransferGray); }

void SetDeadline(::grpc::ClientContext& ctx, int64_t seconds) {
  // An absolute time, so it must be set before the call starts.
  ctx.set_deadline(std::chrono::system_clock::now() + base::Seconds(seconds));
}

}  // namespace agent::grpc
