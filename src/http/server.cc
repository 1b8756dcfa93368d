// StartHttp: the two API listeners and the relay, started in the specified order.
#include "http/server.h"

#include <thread>

#include "config/config.h"
#include "http/bare_metal.h"
#include "http/listener.h"
#include "http/pprof.h"
#include "log/log.h"
#include "log/plain.h"

namespace agent::http {
namespace {

[[noreturn]] void fatal(const base::Status& ended) {
  PFATAL("[ERROR][http][StartHttp] " + ended.message());
}

}  // namespace

void InstallApi(httplib::Server& server, const ApiEnv& env) {
  RegisterProfiling(server, env.peer);
  router(server, env);
}

void StartHttp(const ApiEnv& env, const ServerAddrs& addrs) {
  const auto cfg = config::Get();
  if (!cfg->Http.Enabled) return;
  const int64_t port = cfg->Http.ListenPort;
  // Each listener lives as long as the process: nothing stops them.
  auto* host = new Listener(cfg->Ip, port);
  auto* loopback = new Listener(addrs.loopbackHost, port);
  InstallApi(host->server(), env);
  InstallApi(loopback->server(), env);
  PLOG("[INFO][http][StartHttp] http listening", host->addr(), loopback->addr());

  // The same address twice would only fail the second bind: it is served once.
  if (host->addr() != loopback->addr()) {
    std::thread([host] { fatal(host->Run()); }).detach();
  }
  std::thread([bare = addrs.bareMetalHost, port, hostAddr = host->addr()] {
    auto ended = startHttp4BareMetal(bare, port);
    log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s\n",
                hostAddr.c_str(), ended.message().c_str());
  }).detach();
  fatal(loopback->Run());
}

}  // namespace agent::http
