// A scripted HTTP server on 127.0.0.1 for tests: a thread accepts, a thread per connection reads
// one request and hands it to the handler of its path, which answers as the test needs (at once,
// slowly, endlessly, with a redirect, as a proxy). Plain HTTP or TLS with the test certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace agent::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: a path, a whole URL (to a proxy), host:port (CONNECT)
  std::string path;    // the target's path, without the query
  HeaderList headers;
  std::string body;        // by Content-Length
  std::string serverName;  // the name the TLS client asked for (SNI), "" when none

  // The first field called name, any case; "" when there is none.
  std::string Header(const std::string& name) const;
};

class ScriptedHttpServer;

// One connection with its request, as a handler sees it. The connection closes when the handler
// returns.
class HttpExchange {
 public:
  const HttpRequest& request() const { return request_; }
  // Writes bytes as they are; false once the peer has gone or the server stops.
  bool Send(std::string_view bytes);
  // A whole answer with Content-Length and "Connection: close".
  bool Respond(int status, std::string_view body, const std::string& contentType = "text/plain",
               const HeaderList& extra = {});
  // Waits d unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds d);
  // Copies bytes both ways between this (plain) connection and 127.0.0.1:port until one side
  // closes or the server stops: the tunnel of a CONNECT proxy, after its answer.
  void Tunnel(int port);

 private:
  friend class ScriptedHttpServer;
  HttpExchange(ScriptedHttpServer& server, int fd, void* ssl)
      : server_(server), fd_(fd), ssl_(ssl) {}

  ScriptedHttpServer& server_;
  const int fd_;
  void* const ssl_;  // the connection's SSL, null for plain HTTP
  HttpRequest request_;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// Listens from construction on; the destructor closes the listener and every connection and
// waits for the handlers, which see their Send and Pause fail.
class ScriptedHttpServer {
 public:
  enum class Mode { kPlain, kTls };
  explicit ScriptedHttpServer(Mode mode = Mode::kPlain);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // The handler of requests for path; "*" takes every path without a handler of its own. A
  // request that finds none is answered 404. Thread-safe.
  void Handle(const std::string& path, HttpHandler handler);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https in TLS mode) followed by path.
  std::string Url(const std::string& path) const;
  // Requests handed to the handler of path so far ("*" counts those of the catch-all).
  int Hits(const std::string& path) const;

  // The test certificate authority the TLS mode's certificate (localhost, 127.0.0.1) comes from.
  static std::string CaFile();

 private:
  friend class HttpExchange;
  void acceptLoop();
  void serve(int fd);
  bool stopping() const { return stopping_.load(); }

  const Mode mode_;
  std::unique_ptr<void, void (*)(void*)> tls_;  // the SSL_CTX in TLS mode
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards handlers_, hits_, open_, workers_ and wakes Pause
  std::condition_variable stopped_;
  std::map<std::string, HttpHandler> handlers_;
  std::map<std::string, int> hits_;
  std::vector<int> open_;  // connections being served
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace agent::testsupport
