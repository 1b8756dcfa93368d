// StartHttp: the two API listeners and the relay on one loop, bound in the order they are listed.
#include "http/server.h"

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

void InstallApi(Router& r, const ApiEnv& env) {
  RegisterProfiling(r, env.callers);
  router(r, env);
}

void StartHttp(const ApiEnv& env, boost::asio::io_context& io, const ServerAddrs& addrs) {
  const auto cfg = config::Get();
  if (!cfg->Http.Enabled) return;
  const int64_t port = cfg->Http.ListenPort;
  Router api;
  InstallApi(api, env);
  Limits limits;
  limits.maxConnections = ConnectionsPerListener();
  // The listeners live as long as the process: nothing stops them.
  auto* loop = new ServerLoop(io);
  auto host = loop->Add(cfg->Ip, port, api, limits);
  auto loopback = loop->Add(addrs.loopbackHost, port, api, limits);
  PLOG("[INFO][http][StartHttp] http listening", host->addr(), loopback->addr());

  // The same address twice would only fail the second bind: it is served once.
  if (host->addr() != loopback->addr()) {
    if (auto bound = host->Bind(); !bound.ok()) fatal(bound);
    host->Start();
  }
  if (auto relay = startHttp4BareMetal(*loop, addrs.bareMetalHost, port); !relay.ok()) {
    log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s\n",
                host->addr().c_str(), relay.message().c_str());
  }
  if (auto bound = loopback->Bind(); !bound.ok()) fatal(bound);
  loopback->Start();
}

}  // namespace agent::http
