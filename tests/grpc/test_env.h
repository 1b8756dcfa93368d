// Shared set-up of the grpc tests: a published configuration, the name container and the two
// process-wide caches put back to a known state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "grpc/conn_cache.h"
#include "nameservice/name_container.h"

namespace agent::grpc::testing {

inline constexpr char kToken[] = "5550001234";

// True for a 36-character lower-case version-4 UUID text.
inline bool IsUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

inline config::GlobalConfig BaseConfig() {
  config::GlobalConfig c;
  c.Ip = "127.0.0.9";
  c.Transfer.Timeout = 10;
  c.Transfer.Token = kToken;
  c.Heartbeat.Timeout = 10;
  return c;
}

inline void Publish(const config::GlobalConfig& c) {
  config::Publish(std::make_shared<const config::GlobalConfig>(c));
}

// Lists addrs ("ip:port") under the short name, in the given order.
inline void SetNames(const std::string& name, const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> recs;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto colon = addrs[i].rfind(':');
    paths.push_back("/" + name + "/node" + std::to_string(i) + "_" + addrs[i]);
    recs.push_back({addrs[i].substr(0, colon),
                    static_cast<uint32_t>(std::stoul(addrs[i].substr(colon + 1))), ""});
  }
  nameservice::Names().SetNameBatch(name, paths, recs);
}

inline void EmptyCache(GrpcCache& c) {
  std::vector<std::string> keys;
  for (const auto& [k, n] : c.GetConnNums()) keys.push_back(k);
  c.ClearConn(keys);
}

inline void ResetAll() {
  Publish(BaseConfig());
  for (auto* n : {nameservice::kTransferNs, nameservice::kHeartbeatNs, nameservice::kTransferGray})
    SetNames(n, {});
  EmptyCache(GGrpcCache());
  EmptyCache(HbsGrpcCache());
}

}  // namespace agent::grpc::testing
