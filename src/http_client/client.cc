// GET and POST: the proxy and the addresses of each hop chosen here, redirects followed here so
// that their number, schemes and destinations stay under our control, one exchange per hop.
#include "http_client/client.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "http_client/exchange.h"

namespace agent::http_client {
namespace {

using std::chrono::milliseconds;

// One GET or POST as the caller asked for it.
struct Call {
  const char* method = "GET";
  milliseconds timeout{0};
  Steady::time_point deadline;
  const std::string* contentType = nullptr;  // with requestBody, for POST only
  const std::string* requestBody = nullptr;
  const BodySink* body = nullptr;
  bool follow = false;
  const RequestOptions* options = nullptr;
};

milliseconds timeLeft(const Call& call) {
  return std::chrono::ceil<milliseconds>(call.deadline - Steady::now());
}

// A failed lookup, or the time-out when the deadline ended it.
base::Status lookupFailed(const Call& call, const std::string& error) {
  if (Steady::now() >= call.deadline) return base::Status::Error(TimedOut(call.timeout));
  return base::Status::Error(error);
}

bool isToken(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

base::Status checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Status::Error("bad request header \"" + name + "\"");
    }
  }
  return base::Status::Ok();
}

// Refuses a redirect to host when any of its addresses is one the rule refuses.
base::Status checkRedirect(const AddressRule& rule, const std::string& host,
                           const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (auto why = rule(a)) {
      return base::Status::Error(
          "redirect refused: " + (a == host ? a + " is " : host + " is " + a + ", ") + *why);
    }
  }
  return base::Status::Ok();
}

// One hop: the request to url on a connection of its own. redirect holds the rule when the hop
// is a followed redirect, whose destination is checked first.
base::Result<Reply> hop(const Call& call, const EnvLookup& env, const Url& url,
                        const AddressRule* redirect) {
  const RequestOptions& o = *call.options;
  std::optional<Proxy> proxy;
  if (o.useProxy) {
    auto chosen = SelectProxy(url, env);
    if (!chosen.ok()) return chosen.status();
    proxy = chosen.value();
  }
  Exchange x;
  if (redirect != nullptr) {
    // The addresses checked are the ones dialled; through a proxy, which looks the name up
    // itself, a name that cannot be checked is refused.
    auto target = ResolveWithin(url.host, timeLeft(call), o.lookup);
    if (!target.ok()) {
      return lookupFailed(call, proxy ? "redirect refused: " + target.error() : target.error());
    }
    if (base::Status s = checkRedirect(*redirect, url.host, target.value()); !s.ok()) return s;
    if (!proxy) x.dial = std::move(target).value();
  }
  if (proxy || redirect == nullptr) {
    auto dial = ResolveWithin(proxy ? proxy->host : url.host, timeLeft(call), o.lookup);
    if (!dial.ok()) return lookupFailed(call, dial.error());
    x.dial = std::move(dial).value();
  }
  x.method = call.method;
  x.url = url;
  x.proxy = proxy ? &*proxy : nullptr;
  x.deadline = call.deadline;
  x.timeout = call.timeout;
  x.contentType = call.contentType;
  x.requestBody = call.requestBody;
  x.headers = &o.headers;
  x.stopAtRedirect = call.follow;
  x.body = call.body;
  x.maxBody = o.maxBody;
  x.answerHeaders = o.answerHeaders;
  x.caFile = &o.caFile;
  return RunExchange(x);
}

base::Result<int> run(const Call& call, const std::string& rawUrl) {
  auto first = SplitUrl(rawUrl);
  if (!first.ok()) return first.status();
  const RequestOptions& o = *call.options;
  if (base::Status s = checkHeaders(o.headers); !s.ok()) return s;
  Url url = first.value();
  const EnvLookup env = o.env ? o.env : ProcessEnv();
  const int maxRedirects = std::clamp(o.maxRedirects, 0, kMaxRedirects);
  std::optional<AddressRule> rule;  // read when the first redirect is followed
  for (int redirects = 0;; ++redirects) {
    auto reply = hop(call, env, url, rule ? &*rule : nullptr);
    if (!reply.ok()) return reply.status();
    if (reply->location.empty()) return reply->status;
    if (redirects >= maxRedirects) {
      return base::Status::Error("stopped after " + std::to_string(redirects) + " redirects");
    }
    auto next = ResolveLocation(url, reply->location);
    if (!next.ok()) return base::Status::Error("redirect refused: " + next.error());
    url = next.value();
    if (!rule) rule = o.redirectRule ? o.redirectRule : RedirectRule();
  }
}

}  // namespace

base::Result<int> Get(const std::string& url, milliseconds timeout, const BodySink& body,
                      const RequestOptions& options) {
  return run({.method = "GET",
              .timeout = timeout,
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
              .deadline = Steady::now() + timeout,
              .contentType = &contentType,
              .requestBody = &requestBody,
              .body = &body,
              .options = &options},
             url);
}

}  // namespace agent::http_client
