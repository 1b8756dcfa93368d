// The route table of one listener: method and exact path to a handler, and where the handler
// runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace agent::http {

// Where a handler runs: on the server's event loop, for handlers that only read memory, or on
// the server's worker pool, for handlers that may wait (a call upstream, a file, a sleep).
enum class Runs { kOnLoop, kOnPool };

class Router {
 public:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    Runs runs;
  };

  void Get(std::string path, Handler h, Runs runs = Runs::kOnLoop) {
    routes_.push_back({"GET", std::move(path), std::move(h), runs});
  }
  void Post(std::string path, Handler h, Runs runs = Runs::kOnLoop) {
    routes_.push_back({"POST", std::move(path), std::move(h), runs});
  }

  // The first route registered for method and path; nullptr when there is none.
  const Route* Find(std::string_view method, std::string_view path) const {
    for (const Route& r : routes_) {
      if (r.method == method && r.path == path) return &r;
    }
    return nullptr;
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace agent::http
