// A throw-away standalone ZooKeeper server on 127.0.0.1 for tests, with helpers that write
// name-service nodes (children holding encoded NameNodeContent records).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

typedef struct _zhandle zhandle_t;

namespace agent::testsupport {

// One server process (the packaged Java server) with its own free port and temporary data
// directory. Start() returns once a real client session has been established. The destructor
// stops the server and removes the data directory. Not thread-safe: drive it from one thread.
class ZkServer {
 public:
  // Starts a server. Failure texts name what went wrong (no java, no jar, not serving in time).
  [[nodiscard]] static base::Result<std::unique_ptr<ZkServer>> Start();
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the connection string clients use.
  std::string ConnStr() const;
  const std::string& dataDir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Stops the server process (data directory kept). No-op when stopped.
  [[nodiscard]] base::Status Stop();
  // Starts the server again on the same port and data directory and waits until it serves.
  [[nodiscard]] base::Status Restart();
  // Ends the client session with this id and password as the server sees it: its owner's next
  // contact with the server is answered "session expired". The server must be running.
  [[nodiscard]] base::Status ExpireSession(int64_t sessionId, const std::string& passwd);

  // Node helpers over a private session (opened on first use, reopened after a restart).
  // Put creates missing parents (empty data) and overwrites existing data.
  [[nodiscard]] base::Status Put(const std::string& path, const std::string& data);
  // Put of an encoded record; port < 0 leaves the required port unset (an undecodable node).
  [[nodiscard]] base::Status PutRecord(const std::string& path, const std::string& ip,
                                       int64_t port);
  // Deletes the node and everything below it; a missing node is not an error.
  [[nodiscard]] base::Status DeleteTree(const std::string& path);
  [[nodiscard]] base::Result<std::vector<std::string>> Children(const std::string& path);

 private:
  ZkServer() = default;
  base::Status launch();
  base::Status waitServing();
  base::Result<zhandle_t*> admin();
  void closeAdmin();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  zhandle_t* admin_ = nullptr;
};

// Opens a session to connStr and waits (up to timeoutMs) until it is connected; nullptr when
// it does not come up. The caller closes it with zookeeper_close.
zhandle_t* ConnectAndWait(const std::string& connStr, int timeoutMs, int sessionTimeoutMs = 10000);

}  // namespace agent::testsupport
