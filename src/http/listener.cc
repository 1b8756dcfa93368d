// The listener set-up shared by the API, loopback and bare-metal listeners.
#include "http/listener.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/answer.h"

namespace agent::http {

std::string JoinHostPort(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

void ReportHandlerFailure(const httplib::Request& req, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[http] handler failed: %s %s: %s\n", req.method.c_str(), req.path.c_str(),
               what.c_str());
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
}

Listener::Listener(std::string host, int64_t port, time_t keepAliveSeconds)
    : host_(std::move(host)), port_(port), addr_(JoinHostPort(host_, port)) {
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // listener (another agent, or both listeners on one address) share the port without an error.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Answers go out as headers and body in two writes: without this the body waits for the
  // client's delayed acknowledgement of the headers.
  server_.set_tcp_nodelay(true);
  server_.set_payload_max_length(kMaxBody);
  server_.set_keep_alive_timeout(keepAliveSeconds);
  // A kept-alive connection holds one of the few workers for as long as it lasts: after a
  // hundred requests it is closed (the client reconnects and queues behind the others), so a
  // handful of busy local posters cannot lock every other caller out.
  server_.set_keep_alive_max_count(100);
  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        ReportHandlerFailure(req, failure);
        res = httplib::Response();
        res.status = 500;
      });
  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Only a request that matched no route; the handlers' own refusals keep their bodies.
        if (res.status != 404 || !res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        AnswerText(res, 404, "404 page not found");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

base::Status Listener::Bind() {
  errno = 0;
  if (server_.bind_to_port(host_, static_cast<int>(port_))) return base::Status::Ok();
  const int err = errno;
  return base::Status::Error("listen tcp " + addr_ +
                             ": bind: " + (err != 0 ? std::strerror(err) : "cannot listen"));
}

base::Status Listener::Serve() {
  server_.listen_after_bind();
  return base::Status::Error("http: Server closed");
}

base::Status Listener::Run() {
  if (auto bound = Bind(); !bound.ok()) return bound;
  return Serve();
}

}  // namespace agent::http
