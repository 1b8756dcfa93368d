// Registers the development upstream in ZooKeeper: one ephemeral sequential child holding the
// encoded name-service record under each given path, parents created as needed, and kept
// registered across session loss.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace devupstream {

class ZkRegistrar {
 public:
  ZkRegistrar(std::string connStr, std::vector<std::string> paths, std::string ip, int port);
  ~ZkRegistrar();
  // Connects and registers (waits up to timeoutMs for the session). Returns false on failure,
  // with the reason on standard error.
  bool Register(int timeoutMs = 15000);
  // Re-registers when the session expired; call from a loop.
  void KeepAlive();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devupstream
