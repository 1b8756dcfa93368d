// dev-upstream: a stand-in for the monitoring back end on one machine. Serves Transfer and
// HeartBeater on a loopback address, registers itself in ZooKeeper, logs every request and can
// be told at run time to fail, to delay or to report invalid points.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/answer.h"
#include "http/listener.h"
#include "services.h"
#include "upstream_state.h"
#include "zk_register.h"

namespace {

// Runs a gRPC server and an HTTP control port in one process, both on loopback addresses. main()
// checks the flags, builds one UpstreamState and hands it by reference to both services and the
// control handlers, so a change made through /set shows in the next call. The order matters: the
// gRPC port is bound first because the ZooKeeper record carries the port really given, and the two
// address lines are printed once registration is done. After that main() polls for a stop signal
// and keeps the registration alive.
const char kUsage[] =
    "usage: dev-upstream [flags]\n"
    "  --listen HOST:PORT     gRPC address, loopback only (default 127.0.0.1:0 = any free port)\n"
    "  --control HOST:PORT    HTTP control address, loopback only (default 127.0.0.1:0)\n"
    "  --zk SERVERS           ZooKeeper connection string (loopback servers), e.g.\n"
    "                         127.0.0.1:2181; needed by --ns\n"
    "  --ns PATH              register under this name-service path (repeatable), e.g.\n"
    "                         /monitor/transfer and /monitor/hbs\n"
    "  --answers FILE         JSON answers for MonitorItems and KernelLogConf, reread on change\n"
    "  --requests-out FILE    append every request as one JSON line\n"
    "  --record-tokens        keep request tokens in --requests-out (left out by default)\n"
    "  --fail                 start failing every call with UNAVAILABLE\n"
    "  --delay-ms N           start delaying every call by N ms\n"
    "  --invalid N            start reporting N invalid points per Update\n"
    "  --quiet                no line per request on standard output\n"
    "  --help                 this text\n"
    "On start it prints \"grpc 127.0.0.1:PORT\" and \"control 127.0.0.1:PORT\" on standard\n"
    "output. Control: GET /stats, GET or POST /set?fail=0|1&delay_ms=N&invalid=N.\n";

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string control = "127.0.0.1:0";
  std::string zk;
  std::vector<std::string> ns;
  std::string answers;
  std::string requestsOut;
  bool recordTokens = false;
  bool quiet = false;
  devupstream::Behaviour start;
};

[[noreturn]] void usageExit(int status, const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "dev-upstream: %s\n", why.c_str());
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  std::exit(status);
}

// Accepts a whole non-negative decimal number and leaves out untouched otherwise. strtoll stops at
// the first character it cannot use, so "12x" ends at 'x' and is refused; an empty string needs
// its own test because there the end pointer already sits on the terminator.
bool parseInt(const std::string& s, int64_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) usageExit(2, "unexpected argument " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so --ns=/a=b gives --ns and /a=b.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Takes the text after '=' if there was one, else the next argument, moving i past it so that
    // the loop does not read it as a flag.
    auto need = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) usageExit(2, a + " needs a value");
      return argv[++i];
    };
    // The two numeric flags call need() inside their condition, so a value that does not parse, as
    // in "--delay-ms abc", falls through to the final else and ends with the usage text.
    int64_t n = 0;
    if (a == "--help")
      usageExit(0);
    else if (a == "--listen")
      f.listen = need();
    else if (a == "--control")
      f.control = need();
    else if (a == "--zk")
      f.zk = need();
    else if (a == "--ns")
      f.ns.push_back(need());
    else if (a == "--answers")
      f.answers = need();
    else if (a == "--requests-out")
      f.requestsOut = need();
    else if (a == "--record-tokens")
      f.recordTokens = true;
    else if (a == "--quiet")
      f.quiet = true;
    else if (a == "--fail")
      f.start.failUnavailable = true;
    else if (a == "--delay-ms" && parseInt(need(), n))
      f.start.delayMs = n;
    else if (a == "--invalid" && parseInt(need(), n))
      f.start.invalid = n;
    else
      usageExit(2, "bad flag or value: " + a);
  }
  if (!f.ns.empty() && f.zk.empty()) usageExit(2, "--ns needs --zk");
  return f;
}

// Splits "host:port"; the host must be an IPv4 loopback address.
bool loopbackAddr(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  int64_t p = 0;
  if (!parseInt(addr.substr(colon + 1), p) || p > 65535) return false;
  port = static_cast<int>(p);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Every server of a ZooKeeper connection string must be on loopback.
bool loopbackServers(const std::string& conn) {
  std::string servers = conn.substr(0, conn.find('/'));
  size_t start = 0;
  // The <= lets a trailing comma yield one more, empty entry, which loopbackAddr() refuses; an
  // empty string fails the same way.
  while (start <= servers.size()) {
    size_t comma = servers.find(',', start);
    std::string one =
        servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string host;
    int port = 0;
    if (!loopbackAddr(one, host, port)) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
  Flags f = parseFlags(argc, argv);
  std::string host, ctlHost;
  int port = 0, ctlPort = 0;
  if (!loopbackAddr(f.listen, host, port)) usageExit(2, "--listen must be a 127.x.x.x:port");
  if (!loopbackAddr(f.control, ctlHost, ctlPort))
    usageExit(2, "--control must be a 127.x.x.x:port");
  if (!f.zk.empty() && !loopbackServers(f.zk)) usageExit(2, "--zk servers must be on loopback");

  // Declared ahead of the services and the control handlers, which keep references to it, so it is
  // destroyed after them.
  devupstream::UpstreamState state(f.answers, f.requestsOut, f.quiet, f.recordTokens);
  state.setBehaviour(f.start);
  devupstream::TransferService transfer(state);
  devupstream::HeartBeaterService heart(state);

  int bound = 0;
  ::grpc::ServerBuilder builder;
  // BuildAndStart() fills bound with the real port, which differs from the requested one when that
  // is 0.
  builder.AddListeningPort(host + ":" + std::to_string(port), ::grpc::InsecureServerCredentials(),
                           &bound);
  builder.RegisterService(&transfer);
  builder.RegisterService(&heart);
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "dev-upstream: cannot listen on %s\n", f.listen.c_str());
    return 1;
  }

  agent::http::Router ctl;
  ctl.Get("/stats", [&](const agent::http::Request&, agent::http::Response& res) {
    res.contentType = "application/json";
    res.body = state.statsJson() + "\n";
  });
  auto set = [&](const agent::http::Request& req, agent::http::Response& res) {
    // Starts from the current values, so a parameter that is not sent keeps its setting.
    devupstream::Behaviour b = state.behaviour();
    auto params = req.Params();
    // A form body counts like the query.
    agent::http::Request form;
    form.query = req.body;
    for (auto& p : form.Params()) params.push_back(std::move(p));
    // Changes gather in b and are stored after the loop, so one bad parameter leaves the state as
    // it was: fail=1&delay_ms=x changes nothing. For a repeated key the last one wins, and the
    // body comes after the query.
    for (const auto& [key, value] : params) {
      int64_t n = 0;
      bool ok = parseInt(value, n);
      if (key == "fail" && ok)
        b.failUnavailable = n != 0;
      else if (key == "delay_ms" && ok)
        b.delayMs = n;
      else if (key == "invalid" && ok)
        b.invalid = n;
      else {
        res.status = 400;
        res.contentType = "text/plain";
        res.body = "bad parameter " + key + "\n";
        return;
      }
    }
    state.setBehaviour(b);
    res.contentType = "application/json";
    res.body = state.statsJson() + "\n";
  };
  ctl.Get("/set", set);
  ctl.Post("/set", set);
  agent::http::ServerLoop ctlLoop(1);
  auto ctlListener = ctlLoop.Add(ctlHost, ctlPort, ctl);
  const int ctlBound = ctlListener->Bind().ok() ? ctlListener->BoundPort() : -1;
  if (ctlBound <= 0) {
    std::fprintf(stderr, "dev-upstream: cannot listen on %s\n", f.control.c_str());
    return 1;
  }
  ctlListener->Start();
  ctlLoop.Start();

  std::unique_ptr<devupstream::ZkRegistrar> zk;
  if (!f.ns.empty()) {
    zk = std::make_unique<devupstream::ZkRegistrar>(f.zk, f.ns, host, bound);
    if (!zk->Register()) {
      std::fprintf(stderr, "dev-upstream: ZooKeeper registration failed\n");
      return 1;
    }
  }

  std::printf("grpc %s:%d\ncontrol %s:%d\n", host.c_str(), bound, ctlHost.c_str(), ctlBound);
  // Standard output is fully buffered when it is a pipe, and a script waiting there for the ports
  // would otherwise see nothing.
  std::fflush(stdout);

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // The stop flag is looked at about every 200 ms, and the same tick lets KeepAlive() notice an
  // expired session.
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (zk) zk->KeepAlive();
  }
  // Deregistered first, as a service leaving in order does: closing the session removes the
  // ephemeral nodes at once, and clients move on while the calls under way still finish.
  zk.reset();
  ctlLoop.Stop();
  // Calls under way get one second to finish before gRPC cancels them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
