// One accepted connection: reads each request within the listener's bounds, runs its route and
// writes the answer; kept alive until the caller closes, idles too long or breaks a bound.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/listener.h"
#include "http/message.h"

namespace agent::http {

// A request body held in a string that grows with what arrives, never by an announced length.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      body_.resize(at + n);
      ec = {};
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // counted: whether the connection holds a place under the per-address bound.
  Connection(std::shared_ptr<Listener> listener, boost::asio::ip::tcp::socket socket, Conn conn,
             bool counted);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request. On the loop.
  void Start();
  // Closes the socket; pending reads and writes end. On the loop.
  void Close();

 private:
  using Parser = boost::beast::http::request_parser<GrowingBody>;
  using error_code = boost::beast::error_code;

  void waitForRequest();
  void readHead();
  void onHead(const error_code& ec);
  void readBody();
  void onBody(const error_code& ec);
  // Runs the route for the request read so far; bodyError says why its body is missing.
  void dispatch(std::string bodyError, bool closeAfter);
  void answer(Response res, bool keepAlive);
  void answerAndClose(int status, std::string text);
  void onWritten(const error_code& ec, bool keepAlive);
  // Gives the bytes charged to the body budget back.
  void releaseBody();

  std::shared_ptr<Listener> listener_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> res_;
  const Conn conn_;
  const bool counted_;
  int64_t charged_ = 0;  // body bytes of the current request charged to the process budget
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace agent::http
