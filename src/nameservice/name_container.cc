// Name container: storage and random picks; loading from ZooKeeper lives beside it.
#include "nameservice/name_container.h"

#include <mutex>
#include <sstream>

#include "base/rand.h"
#include "log/log.h"

namespace agent::nameservice {

// Keeps, under one reader-writer lock, a map from short name to an ordered list of node paths and
// a second map from node path to record. SetNameBatch fills both; GetName and GetNameBatch find
// the list first and then look up the records by path. GetInstance asks the process-wide container
// and turns a failure into a log line and two empty strings.
void NameContainer::SetNameBatch(const std::string& shortName,
                                 const std::vector<std::string>& paths,
                                 const std::vector<NameNodeContent>& records) {
  std::unique_lock lock(mu_);
  // operator[] creates the entry even when the batch turns out empty, so from then on lookups
  // report an empty list instead of an unknown name.
  auto& list = mapNameValues_[shortName];
  list.clear();
  if (paths.empty() || records.empty()) return;
  for (size_t i = 0; i < paths.size() && i < records.size(); ++i) {
    // A path given twice keeps its last record but stays in the list twice, which doubles its
    // chance in GetName.
    mapNNC_[paths[i]] = records[i];
    list.push_back(paths[i]);
  }
}

base::Result<std::pair<std::string, uint32_t>> NameContainer::GetName(
    const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto it = mapNameValues_.find(shortName);
  if (it == mapNameValues_.end()) return base::Status::Error("shortname to zk node empty");
  const auto& list = it->second;
  if (list.empty()) return base::Status::Error("shortname length to zk node empty");
  // The emptiness check above keeps the range at one or more. The reference into the map stays
  // valid because the shared lock holds off SetNameBatch.
  const std::string& path = list[static_cast<size_t>(base::RandInt(list.size()))];
  if (path.empty()) {
    log::ERRORF("[name_container]no full name for short name %s\n", shortName.c_str());
    return base::Status::Error("no full name");
  }
  auto rec = mapNNC_.find(path);
  if (rec == mapNNC_.end()) {
    log::ERRORF("[name_container]no name node content for full name %s\n", path.c_str());
    return base::Status::Error("no name node");
  }
  return std::make_pair(rec->second.ip, rec->second.port);
}

base::Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto it = mapNameValues_.find(shortName);
  if (it == mapNameValues_.end()) return base::Status::Error("shortname to zk node empty");
  if (it->second.empty()) return base::Status::Error("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& path : it->second) {
    auto rec = mapNNC_.find(path);
    // A path without a record yields an empty ip and port 0, so out matches the list in length and
    // order; GetName fails in the same case.
    out.push_back(rec == mapNNC_.end() ? NameNodeContent{} : rec->second);
  }
  return out;
}

std::string NameContainer::Dump() const {
  std::shared_lock lock(mu_);
  std::ostringstream os;
  os << "MapNameValues{";
  for (const auto& [name, paths] : mapNameValues_) {
    os << name << ":[";
    for (size_t i = 0; i < paths.size(); ++i) os << (i ? " " : "") << paths[i];
    os << "] ";
  }
  os << "} MapNNC{";
  for (const auto& [path, rec] : mapNNC_) os << path << ":" << rec.ip << ":" << rec.port << " ";
  os << "}";
  return os.str();
}

NameContainer& Names() {
  static NameContainer* names = new NameContainer();  // lives until the process ends
  return *names;
}

std::pair<std::string, std::string> GetInstance(const std::string& shortName) {
  auto r = Names().GetName(shortName);
  if (!r.ok()) {
    log::ERRORF("%s\n", r.error().c_str());
    return {};
  }
  return {r->first, std::to_string(r->second)};
}

}  // namespace agent::nameservice
