// The name container: per short service name, the registered instance nodes and their records.
// Readers take the read lock; SetNameBatch is the only writer.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "define/status.h"

namespace agent::nameservice {

// Short names of the three services.
inline constexpr char kTransferNs[] = "transferns";
inline constexpr char kHeartbeatNs[] = "heartbeatns";
inline constexpr char kTransferGray[] = "transfergray";

// One registered instance (the decoded node record).
struct NameNodeContent {
  std::string ip;
  uint32_t port = 0;
  std::string reserved;
};

class NameContainer {
 public:
  // Replaces the name's list; empty lists (or lists of different lengths' empty side) empty it.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& records);
  // A uniformly random instance: ip and port, or an error ("shortname to zk node empty",
  // "shortname length to zk node empty", "no full name", "no name node").
  define::Result<std::pair<std::string, uint32_t>> GetName(const std::string& shortName) const;
  // Every instance of the name in list order (same two errors for absent and empty names).
  define::Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName) const;
  // A readable dump of both maps, for debug lines.
  std::string Dump() const;

 private:
  mutable std::shared_mutex mu_;  // guards mapNNC_ and mapNameValues_
  std::map<std::string, NameNodeContent> mapNNC_;                    // MapNNC
  std::map<std::string, std::vector<std::string>> mapNameValues_;  // MapNameValues
};

// The process-wide container.
NameContainer& Names();

// A random instance of shortName as (ip, port text); both empty when none is available
// (the error is logged).
std::pair<std::string, std::string> GetInstance(const std::string& shortName);

}  // namespace agent::nameservice
