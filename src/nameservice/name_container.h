// The name container: per short service name, the registered instance nodes and their records,
// loaded from ZooKeeper. Readers take the read lock; SetNameBatch is the only writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/loop.h"
#include "base/status.h"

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
  NameContainer();
  // Ends the watch chains: no reload starts from here on, and one under way is waited for.
  ~NameContainer();
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // Replaces the name's list with paths[i] -> records[i]; when either list is empty the name
  // is left empty. Lists of different lengths are paired up to the shorter one.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& records);
  // A uniformly random instance: ip and port, or an error ("shortname to zk node empty",
  // "shortname length to zk node empty", "no full name", "no name node").
  base::Result<std::pair<std::string, uint32_t>> GetName(const std::string& shortName) const;
  // Every instance of the name in list order (same two errors for absent and empty names).
  base::Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName) const;
  // A readable dump of both maps, for debug lines.
  std::string Dump() const;

  // Loads the children of path on connStr's ensemble as shortName's instances, in the calling
  // thread, and keeps them current without a thread of its own: the children's next change (or
  // the end of the session) reaches the client's completion thread, which posts to loop; the
  // loop hands the reload to pool, which logs the event and loads again with a fresh watch. The
  // chain ends when a listing fails. Errors of the first load are returned (the name then keeps
  // its previous list). loop and pool must outlive the container. Thread-safe.
  [[nodiscard]] base::Status FetchZkName(const std::string& connStr, const std::string& shortName,
                                         const std::string& path, base::Loop& loop,
                                         base::Executor& pool);
  // The same load once, without a watch.
  [[nodiscard]] base::Status FetchZkListName(const std::string& connStr,
                                             const std::string& shortName, const std::string& path);

  struct Watches;  // the watch chains' state; defined where the chains live

 private:
  mutable std::shared_mutex mu_;                   // guards mapNNC_ and mapNameValues_
  std::map<std::string, NameNodeContent> mapNNC_;  // MapNNC
  std::map<std::string, std::vector<std::string>> mapNameValues_;  // MapNameValues
  // The watch chains' sessions and the container's liveness, shared with the callbacks.
  std::shared_ptr<Watches> watches_;
};

// Short name -> ZooKeeper path of the service's instance nodes.
using NameTable = std::map<std::string, std::string>;

// Decodes a node's data as a name-service record; a record without ip or port, or whose ip and
// port are no address to dial (CheckNodeAddress), is refused.
[[nodiscard]] base::Result<NameNodeContent> DecodeNameNodeContent(const std::string& data);

// FetchZkName (updateNames) or FetchZkListName (updateListNames) for every entry of table;
// failures are logged and the next entry is loaded. Ends with a debug dump of the container.
void updateNames(const std::string& connStr, const NameTable& table, NameContainer& names,
                 base::Loop& loop, base::Executor& pool);
void updateListNames(const std::string& connStr, const NameTable& table, NameContainer& names);

// The process-wide container.
NameContainer& Names();

// A random instance of shortName as (ip, port text); both empty when none is available
// (the error is logged).
std::pair<std::string, std::string> GetInstance(const std::string& shortName);

}  // namespace agent::nameservice
