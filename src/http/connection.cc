// A connection's request cycle: wait, head, body, route, answer; every read and write under a
// deadline, the body under the process-wide budget.
#include "http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/answer.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Steady = std::chrono::steady_clock;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kTooLarge[] = "http: request body too large";
constexpr char kBusy[] = "http: too many request bodies at once";
// Bytes asked of the socket at once while waiting for a request.
constexpr size_t kReadChunk = 4096;

bool equalFold(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

// Only the size bound is told apart; every other read error is reported as a body that ended
// early.
std::string bodyReadError(const beast::error_code& ec) {
  return ec == bhttp::error::body_limit ? kTooLarge : "unexpected EOF";
}

}  // namespace

// buffer_ takes its size through listener_, because the parameter has been moved from by then.
// Members are initialised in declaration order, so listener_ has to stay declared before buffer_.
Connection::Connection(std::shared_ptr<Listener> listener, asio::ip::tcp::socket socket, Conn conn,
                       bool counted)
    : listener_(std::move(listener)),
      stream_(std::move(socket)),
      // The head must fit whole; the body passes through in pieces.
      buffer_(listener_->limits().maxHead + 16 * 1024),
      conn_(std::move(conn)),
      counted_(counted) {}

// Runs when the last callback holding the connection is gone. It also returns a charge still held,
// as when the deadline closes the socket in the middle of a body.
Connection::~Connection() {
  releaseBody();
  listener_->Release(conn_.remoteAddr, counted_);
}

// The first request gets the request deadline at once, not the longer wait of waitForRequest, so
// the time a new caller stays silent counts against it.
void Connection::Start() {
  deadline_ = Steady::now() + listener_->limits().requestDeadline;
  readHead();
}

// Errors are ignored because the peer or a timeout may have closed the socket already. Pending
// operations complete with an error, and their callbacks then let go of the connection.
void Connection::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void Connection::waitForRequest() {
  // An earlier read may have taken in bytes of the following request. Waiting on the socket would
  // leave that request lying in the buffer until more data came.
  if (buffer_.size() > 0) {  // the next request came with the last one
    deadline_ = Steady::now() + listener_->limits().requestDeadline;
    return readHead();
  }
  stream_.expires_after(listener_->limits().idle);
  stream_.async_read_some(
      buffer_.prepare(kReadChunk), [self = shared_from_this()](const error_code& ec, size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        // The idle time ends with the first bytes; from here one deadline covers head and body
        // together.
        self->deadline_ = Steady::now() + self->listener_->limits().requestDeadline;
        self->readHead();
      });
}

void Connection::readHead() {
  // A parser serves a single message, so each request gets a new one, with its limits set before
  // reading starts.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(listener_->limits().maxHead));
  parser_->body_limit(listener_->limits().maxBody);
  stream_.expires_at(deadline_);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->onHead(ec); });
}

void Connection::onHead(const error_code& ec) {
  // The connection closes after this answer, since the unread body would otherwise be taken for
  // the next request.
  if (ec == bhttp::error::body_limit) {
    // Its Content-Length alone is over the bound: answered without reading it.
    return dispatch(kTooLarge, true);
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return answerAndClose(431, "431 Request Header Fields Too Large");
  }
  // The caller left, stopped partway or ran out of time, so the connection ends without an answer.
  if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof) {
    return Close();
  }
  if (ec) return answerAndClose(400, "400 Bad Request");
  if (parser_->is_done()) return dispatch("", false);
  // Such a client may hold its body back until it sees the interim answer, so that is written
  // before the body is read. The length leaves out the string's terminating NUL.
  if (equalFold(parser_->get()[bhttp::field::expect], "100-continue")) {
    return asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                             [self = shared_from_this()](const error_code& wec, size_t) {
                               if (wec) return self->Close();
                               self->readBody();
                             });
  }
  readBody();
}

void Connection::readBody() {
  // Sets the same fixed deadline for each piece, so a body that trickles in gains no extra time.
  stream_.expires_at(deadline_);
  bhttp::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->onBody(ec); });
}

void Connection::onBody(const error_code& ec) {
  // Charge what arrived to the process-wide budget before anything else.
  const int64_t size = static_cast<int64_t>(parser_->get().body().size());
  // size is the whole body so far, and only its growth is charged: with 4096 bytes charged and
  // 10000 now held, more is 5904.
  if (size > charged_) {
    const int64_t more = size - charged_;
    // fetch_add returns the sum before the addition, so more is added again to get the total that
    // includes this piece.
    const int64_t total = listener_->loop().bodyBytes().fetch_add(more) + more;
    charged_ = size;
    if (total > kBodyBudget) {
      // The bytes are dropped before their charge is given back, so the budget does not count them
      // as free while they are still held.
      parser_->get().body() = std::string();
      releaseBody();
      return dispatch(kBusy, true);
    }
  }
  if (ec) {
    // A deadline that ran out has closed the socket already: nobody to answer.
    if (ec == asio::error::operation_aborted || ec == beast::error::timeout) return Close();
    parser_->get().body() = std::string();
    releaseBody();
    return dispatch(bodyReadError(ec), true);
  }
  if (!parser_->is_done()) return readBody();
  dispatch("", false);
}

void Connection::dispatch(std::string bodyError, bool closeAfter) {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  const beast::string_view target = msg.target();
  const size_t q = target.find('?');
  // "/api/cache?a=1" splits into "/api/cache" and "a=1". Without a '?', q is npos and the path is
  // the whole target.
  req.path = std::string(target.substr(0, q));
  if (q != beast::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.bodyError = std::move(bodyError);
  if (req.bodyError.empty()) req.body = std::move(msg.body());
  req.conn = conn_;
  // Read before the reset below: msg and target refer into the parser and dangle once it is gone.
  const bool keepAlive = !closeAfter && msg.keep_alive();
  parser_.reset();

  const Router::Route* route = listener_->router().Find(req.method, req.path);
  if (route == nullptr) {
    releaseBody();
    Response res;
    AnswerText(res, 404, "404 page not found");
    return answer(std::move(res), keepAlive);
  }
  auto run = [route](const Request& r) {
    Response res;
    // A handler's exception stops here instead of unwinding into the loop or the pool. The
    // response is replaced, so nothing half filled goes out with the 500.
    try {
      route->handler(r, res);
    } catch (...) {
      ReportHandlerFailure(r, std::current_exception());
      res = Response();
      res.status = 500;
    }
    return res;
  };
  if (route->runs == Runs::kOnLoop) {
    Response res = run(req);
    releaseBody();
    return answer(std::move(res), keepAlive);
  }
  // The pool thread does not touch the stream or charged_ itself; it posts the result back to the
  // stream's executor. Holding self keeps the connection and its listener alive meanwhile.
  listener_->loop().pool().Submit(
      [self = shared_from_this(), run, req = std::move(req), keepAlive]() mutable {
        Response res = run(req);
        req = Request();  // the body goes before the answer waits for the loop
        asio::post(self->stream_.get_executor(), [self, res = std::move(res), keepAlive]() mutable {
          self->releaseBody();
          self->answer(std::move(res), keepAlive);
        });
      });
}

void Connection::answer(Response res, bool keepAlive) {
  // Kept in a member because the asynchronous write only refers to the message; it has to live
  // until onWritten resets it.
  res_.emplace();
  res_->version(11);
  res_->result(static_cast<unsigned>(res.status));
  if (!res.contentType.empty()) res_->set(bhttp::field::content_type, res.contentType);
  // insert adds a field without replacing one of the same name, so repeated headers all go out.
  for (const auto& [name, value] : res.headers) res_->insert(name, value);
  res_->body() = std::move(res.body);
  res_->keep_alive(keepAlive);
  // Derives the Content-Length from the body, so it has to follow the body's assignment.
  res_->prepare_payload();
  stream_.expires_after(listener_->limits().writeDeadline);
  bhttp::async_write(stream_, *res_,
                     [self = shared_from_this(), keepAlive](const error_code& ec, size_t) {
                       self->onWritten(ec, keepAlive);
                     });
}

void Connection::answerAndClose(int status, std::string text) {
  parser_.reset();
  releaseBody();
  Response res;
  AnswerText(res, status, std::move(text));
  answer(std::move(res), false);
}

void Connection::onWritten(const error_code& ec, bool keepAlive) {
  res_.reset();
  if (ec || !keepAlive) return Close();
  waitForRequest();
}

void Connection::releaseBody() {
  if (charged_ == 0) return;
  listener_->loop().bodyBytes().fetch_sub(charged_);
  // Zeroed so that a later call, the destructor's included, does not subtract the same bytes
  // twice.
  charged_ = 0;
}

}  // namespace agent::http
