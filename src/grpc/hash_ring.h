// Consistent-hash ring: 20 CRC-32 points per member, lookup by the first point above the key.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace agent::grpc {

class HashRing {
 public:
  static constexpr int kReplicas = 20;
  // Builds the ring over members; the listing order does not matter.
  explicit HashRing(const std::set<std::string>& members);
  // The member owning the first point strictly greater than crc32(key), wrapping round to the
  // smallest point. Error "empty circle" when the ring has no members.
  base::Result<std::string> Get(const std::string& key) const;

 private:
  std::vector<std::pair<uint32_t, std::string>> points_;  // sorted by point
};

// CRC-32 (IEEE polynomial) of s.
uint32_t Crc32(const std::string& s);

}  // namespace agent::grpc
