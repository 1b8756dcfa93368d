// Consistent-hash ring over the heartbeat-server addresses.
#include "grpc/hash_ring.h"

#include <zlib.h>

#include <algorithm>

namespace agent::grpc {

uint32_t Crc32(const std::string& s) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

HashRing::HashRing(const std::set<std::string>& members) {
  points_.reserve(members.size() * kReplicas);
  // Members arrive sorted (std::set), so equal points resolve the same way for any listing order.
  for (const auto& m : members)
    for (int i = 0; i < kReplicas; ++i) points_.emplace_back(Crc32(std::to_string(i) + m), m);
  std::stable_sort(points_.begin(), points_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // On equal points the later member wins, as when each point overwrites the previous owner.
  std::vector<std::pair<uint32_t, std::string>> unique;
  for (auto& p : points_) {
    if (!unique.empty() && unique.back().first == p.first)
      unique.back() = std::move(p);
    else
      unique.push_back(std::move(p));
  }
  points_ = std::move(unique);
}

base::Result<std::string> HashRing::Get(const std::string& key) const {
  if (points_.empty()) return base::Status::Error("empty circle");
  uint32_t h = Crc32(key);
  auto it = std::upper_bound(points_.begin(), points_.end(), h,
                             [](uint32_t v, const auto& p) { return v < p.first; });
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::grpc
