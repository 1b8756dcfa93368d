// The HTTP client over httplib: one connection per request, the deadline spread over every
// step, and redirects followed here so that their number and schemes stay under our control.
#include "sys/http_client.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <memory>

#include "sys/resolve.h"

namespace agent::sys {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string requestError(httplib::Error e, const std::string& peer) {
  switch (e) {
    case httplib::Error::Connection:
      return "cannot connect to " + peer;
    case httplib::Error::ConnectionTimeout:
      return "timed out connecting to " + peer;
    case httplib::Error::Read:
      return "no complete answer from " + peer;
    case httplib::Error::Write:
      return "cannot send the request to " + peer;
    case httplib::Error::SSLConnection:
      return "TLS handshake with " + peer + " failed";
    case httplib::Error::SSLServerVerification:
      return "the certificate of " + peer + " is not trusted";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates";
    case httplib::Error::Compression:
      return "cannot decode the answer";
    default:
      return "request failed (" + httplib::to_string(e) + ")";
  }
}

// Keeps SIGPIPE away from this thread while it lives: TLS writes to the socket with write(2),
// which raises it when the peer has gone, and its default action would end the process. One
// raised meanwhile is taken off again before the old mask returns.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (sigismember(&old_, SIGPIPE) == 1) return;  // blocked before: nothing to restore
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, old_;
};

// What one request brought: the status, and where to go next when it is a redirect to follow.
struct Hop {
  int status = 0;
  std::string location;
};

// One GET or POST as the caller asked for it.
struct Call {
  const char* method = "GET";
  milliseconds timeout{0};
  bool bounded = false;  // timeout > 0: deadline applies
  Steady::time_point deadline;
  const std::string* contentType = nullptr;  // with requestBody, for POST only
  const std::string* requestBody = nullptr;
  const BodySink* body = nullptr;
  bool follow = false;
  const RequestOptions* options = nullptr;
};

std::string timedOut(const Call& call) {
  return "timed out after " + std::to_string(call.timeout.count()) + " ms";
}

// Rounded up to whole milliseconds, the unit httplib waits in: a wait that runs out then ends
// past the deadline, and is reported as the time-out it is.
milliseconds timeLeft(const Call& call) {
  return std::chrono::ceil<milliseconds>(call.deadline - Steady::now());
}

// One try at one address of the host to dial (the proxy's, when there is one); refused tells
// that no connection came about, so the next address may be tried.
base::Result<Hop> attempt(const Call& call, const Url& url, const std::optional<Proxy>& proxy,
                          const std::string& address, bool& refused) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.scheme == "https") {
    client = std::make_unique<httplib::SSLClient>(url.host, url.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  if (!client->is_valid()) return base::Status::Error("cannot set up TLS");
  client->set_url_encode(false);  // the target goes out as it was given (checked by SplitUrl)
  client->set_decompress(false);  // asks for no compressed answer, and stores what comes
  client->set_follow_location(false);
  client->set_keep_alive(false);
  if (call.bounded) {
    const milliseconds left = timeLeft(call);
    if (left.count() <= 0) return base::Status::Error(timedOut(call));
    client->set_connection_timeout(left);
    client->set_read_timeout(left);
    client->set_write_timeout(left);
  } else {
    client->set_connection_timeout(std::chrono::seconds(300));
    client->set_read_timeout(std::chrono::hours(24));
    client->set_write_timeout(std::chrono::hours(24));
  }
  if (!proxy) client->set_hostname_addr_map({{url.host, address}});

  httplib::Request req;
  req.method = call.method;
  req.path = url.target;
  if (proxy) {
    client->set_proxy(address, proxy->port);
    if (!proxy->user.empty()) {
      client->set_proxy_basic_auth(proxy->user, proxy->password);
      // httplib would repeat the proxy's credentials inside the tunnel, to the server itself:
      // a header of that name, left empty, keeps them on the CONNECT alone.
      if (url.scheme == "https") req.headers.emplace("Proxy-Authorization", "");
    }
  }
  if (call.requestBody != nullptr) {
    req.headers.emplace("Content-Type", *call.contentType);
    req.body = *call.requestBody;
  }

  Hop hop;
  bool redirecting = false, pastDeadline = false, sinkStopped = false;
  req.response_handler = [&](const httplib::Response& res) {
    hop.status = res.status;
    if (call.follow && isRedirect(res.status) && !res.get_header_value("Location").empty()) {
      hop.location = res.get_header_value("Location");
      redirecting = true;
      return false;  // the redirect's own body is not wanted
    }
    return *call.body != nullptr;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (call.bounded && Steady::now() >= call.deadline) {
      pastDeadline = true;
      return false;
    }
    if (!(*call.body)(data, size)) {
      sinkStopped = true;
      return false;
    }
    return true;
  };

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (client->send(req, res, err)) return hop;
  if (redirecting || (hop.status > 0 && *call.body == nullptr && !pastDeadline)) return hop;
  if (sinkStopped) return base::Status::Error("stopped by the receiver");
  if (pastDeadline || (call.bounded && Steady::now() >= call.deadline)) {
    return base::Status::Error(timedOut(call));
  }
  refused = err == httplib::Error::Connection;
  const std::string peer =
      proxy ? "proxy " + HostPort(proxy->host, proxy->port) : HostPort(url.host, url.port);
  return base::Status::Error(requestError(err, peer));
}

base::Result<Hop> requestOnce(const Call& call, const EnvLookup& env, const Url& url) {
  std::optional<Proxy> proxy;
  if (call.options->useProxy) {
    auto chosen = SelectProxy(url, env);
    if (!chosen.ok()) return chosen.status();
    proxy = chosen.value();
  }
  // httplib would look the name up without a time limit: it is given addresses instead, tried
  // in turn while they refuse.
  if (call.bounded && timeLeft(call).count() <= 0) return base::Status::Error(timedOut(call));
  const std::string& dialHost = proxy ? proxy->host : url.host;
  auto addresses = ResolveWithin(dialHost, call.bounded ? timeLeft(call) : kNoTimeout);
  if (!addresses.ok()) {
    if (call.bounded && Steady::now() >= call.deadline) {
      return base::Status::Error(timedOut(call));
    }
    return addresses.status();
  }
  base::Result<Hop> last = base::Status::Error("no address");
  for (const std::string& address : addresses.value()) {
    bool refused = false;
    last = attempt(call, url, proxy, address, refused);
    if (!refused) break;
  }
  return last;
}

base::Result<int> run(const Call& call, const std::string& rawUrl) {
  auto first = SplitUrl(rawUrl);
  if (!first.ok()) return first.status();
  Url url = first.value();
  const EnvLookup env = call.options->env ? call.options->env : ProcessEnv();
  const SigpipeBlocked noSigpipe;
  for (int redirects = 0;; ++redirects) {
    auto hop = requestOnce(call, env, url);
    if (!hop.ok()) return hop.status();
    if (hop->location.empty()) return hop->status;
    if (redirects >= call.options->maxRedirects) {
      return base::Status::Error("stopped after " + std::to_string(redirects) + " redirects");
    }
    auto next = ResolveLocation(url, hop->location);
    if (!next.ok()) return base::Status::Error("redirect refused: " + next.error());
    url = next.value();
  }
}

}  // namespace

base::Result<int> Get(const std::string& url, milliseconds timeout, const BodySink& body,
                      const RequestOptions& options) {
  return run({.method = "GET",
              .timeout = timeout,
              .bounded = timeout.count() > 0,
              .deadline = Steady::now() + timeout,
              .body = &body,
              .follow = options.followRedirects,
              .options = &options},
             url);
}

base::Result<int> Post(const std::string& url, milliseconds timeout, const std::string& contentType,
                       const std::string& requestBody, const BodySink& body,
                       const RequestOptions& options) {
  return run({.method = "POST",
              .timeout = timeout,
              .bounded = timeout.count() > 0,
              .deadline = Steady::now() + timeout,
              .contentType = &contentType,
              .requestBody = &requestBody,
              .body = &body,
              .options = &options},
             url);
}

}  // namespace agent::sys
