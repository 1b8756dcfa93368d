// The local HTTP API server: the host listener (configured ip) and the loopback listener
// (127.0.0.1) on http.listen_port, both serving one route table, plus the bare-metal relay; all
// three on the process's event loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "http/routes.h"

namespace agent::http {

// Where StartHttp puts its listeners; tests replace the addresses with loopback ones.
struct ServerAddrs {
  std::string loopbackHost = "127.0.0.1";
  std::string bareMetalHost = "192.168.101.1";
};

// Registers the profiling routes and then the API routes (the one route table).
void InstallApi(Router& r, const ApiEnv& env);

// Serves the API on io (the process loop, which its owner runs) while http.enabled: nothing when
// it is false. Writes "[INFO][http][StartHttp] http listening <host addr> <loopback addr>" on the
// plain logger, binds the host listener, the bare-metal relay and the loopback listener, and
// returns; they serve for good. When ip is the loopback host the address is served once. Either
// API listener failing to bind ends the process with status 1 after
// "[ERROR][http][StartHttp] <error>"; the relay failing only logs. env must live as long as the
// process.
void StartHttp(const ApiEnv& env, boost::asio::io_context& io, const ServerAddrs& addrs = {});

}  // namespace agent::http
