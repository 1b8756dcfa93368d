// What the API tests run against: the development upstream as a child process (its gRPC and
// control addresses, its request log), and the API's listeners on loopback addresses.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "http/listener.h"
#include "http/routes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace agent::http::testing {

class DevUpstream {
 public:
  // Starts dev-upstream with answers (its answers-file JSON) and waits for its two addresses;
  // ok() is false when it did not come up.
  explicit DevUpstream(const std::string& answers = "{}");
  bool ok() const { return !grpc_.empty() && !control_.empty(); }
  const std::string& grpc() const { return grpc_; }
  // Sets a behaviour through the control port ("fail=1", "invalid=2", ...); true on 200.
  bool Set(const std::string& query);
  // The requests received so far: one JSON line each.
  std::vector<std::string> Requests() const;
  // Stops the child: its address refuses connections from then on.
  void Stop() { child_.Stop(); }

 private:
  testsupport::TempDir dir_{"dev_upstream"};
  testsupport::ChildProcess child_;
  std::string grpc_, control_;
};

// A server loop on its own thread with one listener on host:port serving routes, until
// destroyed.
class Served {
 public:
  Served(const std::string& host, int port, const std::function<void(Router&)>& routes,
         Limits limits = {});
  ~Served();
  bool ok() const { return bound_; }
  Listener& listener() { return *listener_; }
  ServerLoop& loop() { return loop_; }

 private:
  ServerLoop loop_;
  std::shared_ptr<Listener> listener_;
  bool bound_ = false;
};

// The host (127.0.0.2) and loopback (127.0.0.1) listeners of the API on one port and one loop,
// as StartHttp builds them.
class ApiListeners {
 public:
  ApiListeners(const ApiEnv& env, int port);
  ~ApiListeners();
  bool ok() const { return ok_; }

 private:
  ServerLoop loop_;
  bool ok_ = false;
};

// A free port on 127.0.0.1 that is also free on 127.0.0.2 and 127.0.0.3.
int FreePort();

}  // namespace agent::http::testing
