// What the API tests run against: the development upstream as a child process (its gRPC and
// control addresses, its request log), and the API's listeners on loopback addresses.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A listener with the given routes, serving on its own thread until destroyed.
class Served {
 public:
  Served(const std::string& host, int port, const std::function<void(httplib::Server&)>& routes,
         time_t keepAlive = 5);
  ~Served();
  bool ok() const { return bound_; }
  Listener& listener() { return listener_; }

 private:
  Listener listener_;
  bool bound_ = false;
  std::thread thread_;
};

// The host (127.0.0.2) and loopback (127.0.0.1) listeners of the API on one port, as StartHttp
// builds them.
class ApiListeners {
 public:
  ApiListeners(const ApiEnv& env, int port);
  bool ok() const { return host_.ok() && loopback_.ok(); }

 private:
  Served host_, loopback_;
};

// A free port on 127.0.0.1 that is also free on 127.0.0.2 and 127.0.0.3.
int FreePort();

}  // namespace agent::http::testing
