// ApiClient over Beast's blocking calls.
#include "api_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <limits>

namespace agent::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// 1 MiB, or 1,048,576 bytes; a body of exactly that size is still sent without asking first.
constexpr size_t kExpectAbove = size_t{1} << 20;

// The order of the members matters: stream is built on io and must be destroyed before it. The
// buffer lives as long as the connection because a read may take in bytes beyond the end of one
// answer, which belong to the next.
struct ApiClient::Conn {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

std::string PercentEncode(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte of 0x80 or more could be negative as a plain char, which isalnum does
  // not accept and which would give a negative index into kHex.
  for (const unsigned char c : q) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so 2 and 15 pick '2' and 'F' and give %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ApiClient::ApiClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
// Defaulted here and not in the header, where Conn is incomplete and the unique_ptr could not
// delete it.
ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;

std::optional<Answer> ApiClient::Get(const std::string& target, const Fields& headers) {
  return send("GET", target, "", headers);
}

std::optional<Answer> ApiClient::Post(const std::string& target, const std::string& body,
                                      const std::string& contentType, const Fields& headers) {
  Fields all = headers;
  // Added last, so contentType wins over a Content-Type in headers: send sets the fields in order
  // and a later one replaces an earlier one.
  all.emplace_back("Content-Type", contentType);
  return send("POST", target, body, all);
}

std::optional<Answer> ApiClient::send(const std::string& method, const std::string& target,
                                      const std::string& body, const Fields& headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Decides whether a failure is retried. A retry starts with conn_ empty, so it runs on a new
    // connection and its own failure is final.
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      conn_ = std::make_unique<Conn>();
      beast::error_code ec;
      conn_->stream.expires_after(timeout_);
      // host_ has to be a numeric address: no name is looked up, and make_address throws on
      // anything else.
      conn_->stream.connect(
          asio::ip::tcp::endpoint(asio::ip::make_address(host_), static_cast<uint16_t>(port_)), ec);
      if (ec) {
        // A Conn left in place here would pass for a kept connection on the next request.
        conn_.reset();
        return std::nullopt;
      }
    }
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
    // Caller fields can replace Host, but Connection, Expect and the body length are settled after
    // this.
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST") req.body() = body;
    req.keep_alive(keepAlive_);
    // A large body waits for the server's go-ahead, so that a refusal is read, not cut off.
    const bool expect = body.size() > kExpectAbove;
    if (expect) req.set(bhttp::field::expect, "100-continue");
    // Has to follow the body, whose size it turns into Content-Length; an empty POST gets a length
    // of 0.
    req.prepare_payload();
    beast::error_code ec;
    conn_->stream.expires_after(timeout_);
    bhttp::request_serializer<bhttp::string_body> out(req);
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    auto readAnswer = [&] {
      // A parser reads a single message, so the answer after a 100 needs a new one.
      parser.emplace();
      // A set limit: 1.74 compares an unset one wrongly and refuses every sized body.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      bhttp::read(conn_->stream, conn_->buffer, *parser, ec);
    };
    if (expect) {
      bhttp::write_header(conn_->stream, out, ec);
      if (!ec) readAnswer();
      if (!ec && parser->get().result_int() == 100) {
        // The serializer remembers that the header is out, so this sends just the body. With a
        // status other than 100, the body stays unsent and that answer is the result.
        bhttp::write(conn_->stream, out, ec);
        if (!ec) readAnswer();
      }
    } else {
      bhttp::write(conn_->stream, out, ec);
      if (!ec) readAnswer();
    }
    if (ec) {
      conn_.reset();
      if (reused) continue;  // the server closed the kept connection meanwhile: once more
      return std::nullopt;
    }
    const auto& res = parser->get();
    Answer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    for (const auto& f : res)
      a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!keepAlive_ || !res.keep_alive()) conn_.reset();
    return a;
  }
  return std::nullopt;
}

}  // namespace agent::http::testing
