// One exchange as a coroutine on a private io_context. Every socket operation runs under the
// call's deadline (the stream closes itself when it passes), so a peer that stalls or trickles
// ends there; the head and the body are bounded as they are read.
#include "http_client/exchange.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <memory>
#include <optional>

namespace agent::http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using boost::system::error_code;
using Outcome = base::Result<Reply>;

// The body is handed on in pieces of at most this size.
constexpr size_t kBodyPiece = 16 * 1024;

// Completion token for co_await: an operation's error lands in ec instead of being thrown. Each
// completion overwrites ec, so it must be tested before the next await.
auto withCode(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether host is an IP address rather than a name. The in6_addr buffer is large enough for either
// family.
bool isLiteral(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// The Host field: the port only when it is not the scheme's own.
std::string hostField(const Url& url) {
  const int usual = url.scheme == "https" ? 443 : 80;
  if (url.port != usual) return HostPort(url.host, url.port);
  return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

// Base64 yields 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL: 9 bytes of
// plain text need 12 + 1. The returned length leaves out the NUL, so the resize drops it.
std::string basicAuth(const Proxy& p) {
  const std::string plain = p.user + ":" + p.password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Basic " + out;
}

// True for any error of Beast's HTTP category except the two that mean the peer closed too early;
// those are reported as an incomplete answer instead of a bad one.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The state of one exchange; its coroutines share it.
class Conversation {
 public:
  // Keeps a reference to x, which must outlive the conversation, as must ioc, on which the socket
  // runs.
  Conversation(const Exchange& x, asio::io_context& ioc) : x_(x), tcp_(ioc) {}

  // Plain http talks to the connected peer directly, proxy or not; only https needs a tunnel, and
  // that must stand before TLS starts because overTls takes the socket away.
  awaitable<Outcome> Run() {
    if (auto failed = co_await connect()) co_return *failed;
    if (x_.url.scheme != "https") co_return co_await converse(tcp_);
    if (x_.proxy) {
      if (auto failed = co_await tunnel()) co_return *failed;
    }
    co_return co_await overTls();
  }

 private:
  // The error text, or the time-out when the deadline has passed (the stream closed itself).
  base::Status fail(const std::string& text) const {
    // The deadline is tested first because an operation cut short by it may surface as some other
    // error.
    if (Steady::now() >= x_.deadline) return base::Status::Error(TimedOut(x_.timeout));
    return base::Status::Error(text);
  }
  std::string origin() const { return HostPort(x_.url.host, x_.url.port); }
  std::string peer() const {
    return x_.proxy ? "proxy " + HostPort(x_.proxy->host, x_.proxy->port) : origin();
  }
  // Sets the expiry of the TCP stream beneath s, with or without TLS on top. The deadline is a
  // fixed point in time, so arming again before each operation never extends it.
  template <class Stream>
  void arm(Stream& s) {
    beast::get_lowest_layer(s).expires_at(x_.deadline);
  }

  // Connects to the first address of x_.dial that takes the connection.
  awaitable<std::optional<base::Status>> connect() {
    // For connect and tunnel, nullopt means success and a status is the reason to stop.
    if (Steady::now() >= x_.deadline) co_return base::Status::Error(TimedOut(x_.timeout));
    const int port = x_.proxy ? x_.proxy->port : x_.url.port;
    for (const std::string& address : x_.dial) {
      error_code ec;
      const auto ip = asio::ip::make_address(address, ec);
      if (ec) continue;
      arm(tcp_);
      co_await tcp_.async_connect({ip, static_cast<unsigned short>(port)}, withCode(ec));
      if (!ec) co_return std::nullopt;
      // The deadline is shared by all addresses, so once it has passed there is no time for the
      // others.
      if (ec == beast::error::timeout) break;
      // A fresh socket is opened for the next address, which may be of the other family.
      tcp_.close();
    }
    co_return fail("cannot connect to " + peer());
  }

  // Asks the proxy for a tunnel to the origin. Its credentials go on the CONNECT alone.
  awaitable<std::optional<base::Status>> tunnel() {
    http::request<http::empty_body> req(http::verb::connect, origin(), 11);
    req.set(http::field::host, origin());
    if (!x_.proxy->user.empty()) req.set(http::field::proxy_authorization, basicAuth(*x_.proxy));
    error_code ec;
    arm(tcp_);
    co_await http::async_write(tcp_, req, withCode(ec));
    if (ec) co_return fail("cannot send the request to " + peer());
    beast::flat_buffer buffer(kMaxHead);
    http::response_parser<http::empty_body> parser;
    // Without this, a 200 answer that states no length would be read until the proxy closed the
    // connection.
    parser.skip(true);  // a tunnel's answer has no body
    parser.header_limit(kMaxHead);
    arm(tcp_);
    co_await http::async_read(tcp_, buffer, parser, withCode(ec));
    if (ec) co_return headError(ec, peer());
    const int status = parser.get().result_int();
    if (status / 100 != 2) {
      co_return base::Status::Error(peer() + " refused the tunnel to " + origin() + " (status " +
                                    std::to_string(status) + ")");
    }
    // Bytes after the answer would belong to the TLS stream, which starts with our own.
    if (buffer.size() != 0) co_return base::Status::Error("bad answer from " + peer());
    co_return std::nullopt;
  }

  // Trust store, verification mode and expected name are all set before the handshake, which then
  // checks the certificate against them. ctx and tls live in this coroutine's frame, so they last
  // until converse ends.
  awaitable<Outcome> overTls() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    error_code ec;
    if (x_.caFile == nullptr || x_.caFile->empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.load_verify_file(*x_.caFile, ec);
    }
    if (ec) co_return base::Status::Error("cannot load the trusted certificates");
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // From here on tcp_ is moved from; the connection belongs to tls.
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_), ctx);
    SSL* ssl = tls.native_handle();
    const std::string& host = x_.url.host;
    bool named = true;
    // An IP address is matched against the certificate's address entries and no SNI is sent, since
    // SNI carries only DNS names. A name is both sent as SNI and set as the one to verify.
    if (isLiteral(host)) {
      named = ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = ::SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
              ::SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!named) co_return base::Status::Error("cannot set up TLS for " + origin());
    arm(tls);
    co_await tls.async_handshake(asio::ssl::stream_base::client, withCode(ec));
    if (ec) {
      // The verify result tells a rejected certificate from any other handshake failure.
      if (::SSL_get_verify_result(ssl) != X509_V_OK) {
        co_return fail("the certificate of " + origin() + " is not trusted");
      }
      co_return fail("TLS handshake with " + origin() + " failed");
    }
    co_return co_await converse(tls);
  }

  base::Status headError(const error_code& ec, const std::string& from) const {
    // The parser's limit and the buffer's capacity are both kMaxHead; whichever is hit first gives
    // the same text.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return base::Status::Error("answer head over " + std::to_string(kMaxHead) + " bytes");
    }
    if (isParseError(ec)) return fail("bad answer from " + from);
    return fail("no complete answer from " + from);
  }

  // Builds the request from x_; a non-null requestBody is what makes it a POST.
  http::request<http::string_body> request() const {
    const bool post = x_.requestBody != nullptr;
    // Through a plain proxy the target is the whole URL; a tunnel carries the origin's own.
    const bool absolute = x_.proxy != nullptr && x_.url.scheme == "http";
    const std::string target =
        absolute ? x_.url.scheme + "://" + hostField(x_.url) + x_.url.target : x_.url.target;
    http::request<http::string_body> req(post ? http::verb::post : http::verb::get, target, 11);
    req.set(http::field::host, hostField(x_.url));
    // Each exchange has its own connection, so the server need not keep it open.
    req.set(http::field::connection, "close");
    // Only a plain proxy gets credentials here; for https they went out with the CONNECT.
    if (absolute && !x_.proxy->user.empty()) {
      req.set(http::field::proxy_authorization, basicAuth(*x_.proxy));
    }
    if (x_.headers != nullptr) {
      // insert adds a field without replacing one of the same name, so repeated names all go out.
      for (const auto& [name, value] : *x_.headers) req.insert(name, value);
    }
    if (post) {
      // Set after the caller's fields, so it replaces a Content-Type given among them.
      req.set(http::field::content_type, *x_.contentType);
      req.body() = *x_.requestBody;
      // Derives Content-Length from the body, so the body must be in place first.
      req.prepare_payload();
    }
    return req;
  }

  // The request and its answer over s (plain or TLS).
  template <class Stream>
  awaitable<Outcome> converse(Stream& s) {
    error_code ec;
    auto req = request();
    arm(s);
    co_await http::async_write(s, req, withCode(ec));
    if (ec) co_return fail("cannot send the request to " + peer());

    beast::flat_buffer buffer(kMaxHead);
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHead);
    // The body's bound is checked below, so the head never fails for a length not read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    arm(s);
    co_await http::async_read_header(s, buffer, parser, withCode(ec));
    if (ec) co_return headError(ec, peer());

    const auto& head = parser.get();
    Reply reply;
    reply.status = head.result_int();
    // Ends before the caller's header list or sink is touched, so neither sees anything of a
    // followed redirect. A redirect without a Location falls through and counts as the final
    // answer.
    if (x_.stopAtRedirect && isRedirect(reply.status)) {
      const auto location = head[http::field::location];
      reply.location.assign(location.data(), location.size());
      if (!reply.location.empty()) co_return reply;
    }
    if (x_.answerHeaders != nullptr) {
      x_.answerHeaders->clear();
      for (const auto& f : head) {
        const auto name = f.name_string();
        const auto value = f.value();
        x_.answerHeaders->emplace_back(std::string(name.data(), name.size()),
                                       std::string(value.data(), value.size()));
      }
    }
    if (x_.body == nullptr || !*x_.body) co_return reply;
    const std::string over = "answer body over " + std::to_string(x_.maxBody) + " bytes";
    // An announced length over the bound fails before the sink gets a byte. A chunked answer
    // announces none and is caught by the running total below.
    if (parser.content_length() && *parser.content_length() > x_.maxBody) {
      co_return base::Status::Error(over);
    }

    std::unique_ptr<char[]> piece(new char[kBodyPiece]);
    size_t total = 0;
    while (!parser.is_done()) {
      // The parser advances data and lowers size as it writes, so both are set afresh for each
      // piece.
      parser.get().body().data = piece.get();
      parser.get().body().size = kBodyPiece;
      arm(s);
      co_await http::async_read(s, buffer, parser, withCode(ec));
      // need_buffer only says that the piece is full; the next round goes on with an empty one.
      if (ec == http::error::need_buffer) ec = {};
      // size now holds the room left over: with 16000 of 16384 bytes unused, 384 arrived.
      const size_t n = kBodyPiece - parser.get().body().size;
      if (n > 0) {
        total += n;
        // Tested before the piece is handed on, so the sink never receives more than maxBody bytes
        // in all.
        if (total > x_.maxBody) co_return base::Status::Error(over);
        if (!(*x_.body)(piece.get(), n)) co_return base::Status::Error("stopped by the receiver");
      }
      // Looked at only after the bytes that came with the error were delivered, so the sink may
      // have received part of a body when the request fails.
      if (ec) {
        if (isParseError(ec)) co_return fail("bad answer from " + peer());
        co_return fail("no complete answer from " + peer());
      }
    }
    co_return reply;
  }

  const Exchange& x_;
  beast::tcp_stream tcp_;
};

// The top coroutine: asio hands a coroutine's value on only for default-constructible types.
awaitable<void> runInto(Conversation& talk, std::optional<Outcome>& out) {
  out.emplace(co_await talk.Run());
}

}  // namespace

std::string TimedOut(std::chrono::milliseconds timeout) {
  return "timed out after " + std::to_string(timeout.count()) + " ms";
}

// Blocks until the coroutine has finished. ioc is declared before talk, so the socket is destroyed
// before the loop it belongs to.
base::Result<Reply> RunExchange(const Exchange& x) {
  asio::io_context ioc(1);
  std::optional<Outcome> out;
  std::exception_ptr failure;
  Conversation talk(x, ioc);
  // An exception that leaves the coroutine is kept here and rethrown after run, so the handler
  // below turns it into an error status.
  asio::co_spawn(ioc, runInto(talk, out), [&](std::exception_ptr e) { failure = e; });
  try {
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return base::Status::Error(std::string("request failed: ") + e.what());
  }
  if (!out) return base::Status::Error("request failed");
  return std::move(*out);
}

}  // namespace agent::http_client
