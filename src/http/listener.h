// One HTTP listener: a server bound to one address, with the agent's failure-catching
// middleware, its "404 page not found", no access log and the body bound; the routes are
// registered on server() by the caller.
#pragma once

#include <httplib.h>

#include <string>

#include "base/status.h"

namespace agent::http {

// "host:port" as the listeners print and bind it.
std::string JoinHostPort(const std::string& host, int64_t port);

class Listener {
 public:
  // keepAliveSeconds is how long a kept-alive connection may stay idle.
  Listener(std::string host, int64_t port, time_t keepAliveSeconds = 5);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  httplib::Server& server() { return server_; }
  const std::string& addr() const { return addr_; }

  // Binds the address; the error reads "listen tcp <addr>: bind: <reason>".
  [[nodiscard]] base::Status Bind();
  // Serves until Stop; returns why serving ended. Call after a successful Bind.
  base::Status Serve();
  // Bind, then Serve.
  base::Status Run();
  // Ends Serve; safe from any thread, also before Serve started.
  void Stop() { server_.stop(); }
  bool Running() const { return server_.is_running(); }

 private:
  std::string host_;
  int64_t port_;
  std::string addr_;
  httplib::Server server_;
};

// Writes the report of a failed handler (method, path, what it threw, the serving task's stack)
// to standard error, which is fatal.log once start-up has redirected it.
void ReportHandlerFailure(const httplib::Request& req, std::exception_ptr failure);

}  // namespace agent::http
