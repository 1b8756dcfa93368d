// Fuzz target: the data of a name-service node as read from ZooKeeper, decoded and stored in a
// name container. A record that decodes must be what the container hands out again, and must
// encode to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "namenode.pb.h"
#include "nameservice/name_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto rec = agent::nameservice::DecodeNameNodeContent(bytes);
  if (!rec.ok()) return 0;

  agent::nameservice::NameContainer names;
  names.SetNameBatch(agent::nameservice::kTransferNs, {"/ns/transfer/node"}, {*rec});
  auto picked = names.GetName(agent::nameservice::kTransferNs);
  if (!picked.ok() || picked->first != rec->ip || picked->second != rec->port) std::abort();
  auto batch = names.GetNameBatch(agent::nameservice::kTransferNs);
  if (!batch.ok() || batch->size() != 1 || (*batch)[0].reserved != rec->reserved) std::abort();
  (void)names.Dump();

  tolvik3::NameNodeContent msg;
  msg.set_ip(rec->ip);
  msg.set_port(rec->port);
  msg.set_reserved(rec->reserved);
  auto again = agent::nameservice::DecodeNameNodeContent(msg.SerializeAsString());
  if (!again.ok() || again->ip != rec->ip || again->port != rec->port ||
      again->reserved != rec->reserved) {
    std::abort();
  }
  return 0;
}
