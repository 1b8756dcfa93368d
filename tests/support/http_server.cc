// The scripted test server over plain sockets and OpenSSL: requests are read with a simple
// parser (a head up to 1 MiB, a body by Content-Length), enough for the agent's own clients.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace agent::testsupport {
namespace {

// Answers scripted HTTP requests, one per connection. acceptLoop records each accepted socket in
// open_ and starts serve on a thread, which does any TLS handshake, fills the request through
// readRequest and parseHead, picks a handler and lets it answer through HttpExchange. The tables
// and lists are shared under mu_, which is never held while a handler runs. Shutdown sets
// stopping_, shuts the sockets down to wake blocked threads, then joins the acceptor before the
// workers.
constexpr size_t kMaxRequestHead = 1 << 20;
// 64 MiB, checked against the declared Content-Length before the rest of the body is read.
constexpr size_t kMaxRequestBody = 64 << 20;

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Reads what is there, up to size; 0 at the end or on an error.
size_t readSome(int fd, void* ssl, char* data, size_t size) {
  if (ssl != nullptr) {
    const int n = ::SSL_read(static_cast<SSL*>(ssl), data, static_cast<int>(size));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

bool sendAll(int fd, void* ssl, std::string_view bytes) {
  // One write may take only part of the bytes, so the loop goes on with the rest. Empty input
  // succeeds without a call, which keeps a zero length away from SSL_write.
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl != nullptr) {
      n = ::SSL_write(static_cast<SSL*>(ssl), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test binary.
      n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Parses the head of a request (without its blank line); false when it is not one.
bool parseHead(const std::string& head, HttpRequest& req) {
  size_t end = head.find("\r\n");
  const std::string line = head.substr(0, end);
  // The target lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // which gives "/a". A line with fewer than two spaces is refused.
  const size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string path = req.target;
  if (const size_t scheme = path.find("://"); scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  req.path = path.substr(0, path.find('?'));
  while (end != std::string::npos) {
    const size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string field = head.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    std::string value = field.substr(colon + 1);
    // A value of blanks only finds no other character, and erasing up to npos leaves it empty.
    value.erase(0, value.find_first_not_of(" \t"));
    req.headers.emplace_back(field.substr(0, colon), value);
  }
  return true;
}

// Reads one request; false when the peer sent none (or one too large for a test).
bool readRequest(int fd, void* ssl, HttpRequest& req) {
  std::string data;
  char buf[16384];
  size_t headEnd;
  // The whole buffer is searched after each read, since the blank line may be split between two
  // reads.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxRequestHead) return false;
    const size_t n = readSome(fd, ssl, buf, sizeof buf);
    if (n == 0) return false;
    data.append(buf, n);
    // Tested on the first bytes: a TLS hello sent to the plain port starts with 0x16 and might
    // never bring the blank line this loop waits for.
    if (!std::isupper(static_cast<unsigned char>(data[0]))) return false;  // no method: junk
  }
  if (!parseHead(data.substr(0, headEnd), req)) return false;
  // The last read may have gone past the head; those bytes already belong to the body.
  req.body = data.substr(headEnd + 4);
  const std::string length = req.Header("Content-Length");
  size_t want = 0;
  if (!length.empty()) {
    char* end = nullptr;
    want = std::strtoul(length.c_str(), &end, 10);
    // Text after the digits, as in "12x", refuses the request. Without the field, want stays 0 and
    // nothing more is read.
    if (*end != '\0' || want > kMaxRequestBody) return false;
  }
  while (req.body.size() < want) {
    const size_t n = readSome(fd, ssl, buf, std::min(sizeof buf, want - req.body.size()));
    if (n == 0) return false;
    req.body.append(buf, n);
  }
  return true;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return "";
}

bool HttpExchange::Send(std::string_view bytes) {
  return !server_.stopping() && sendAll(fd_, ssl_, bytes);
}

bool HttpExchange::Respond(int status, std::string_view body, const std::string& contentType,
                           const HeaderList& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  // The body is skipped when the head could not be sent.
  return Send(head + "\r\n") && Send(body);
}

bool HttpExchange::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_.mu_);
  // wait_for returns the predicate, hence the negation. The destructor sets stopping_ under the
  // same mutex, so its wake-up cannot fall between the test and the wait.
  return !server_.stopped_.wait_for(lock, d, [&] { return server_.stopping(); });
}

void HttpExchange::Tunnel(int port) {
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (up >= 0) ::close(up);
    return;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[16384];
  while (!server_.stopping()) {
    // The 50 ms limit lets the loop notice stopping_ even when both sides are silent; the
    // destructor does not know the socket opened here.
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (fds[i].revents == 0) continue;
      // Also reached on a hang-up or error event, where recv reports the end. Bytes from one
      // socket go to the other, index 1 - i.
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      closed =
          n <= 0 || !sendAll(fds[1 - i].fd, nullptr, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (closed) break;
  }
  ::close(up);
}

ScriptedHttpServer::ScriptedHttpServer(Mode mode)
    : mode_(mode), tls_(nullptr, [](void* ctx) { ::SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }) {
  if (mode_ == Mode::kTls) {
    SSL_CTX* ctx = ::SSL_CTX_new(::TLS_server_method());
    const std::string dir = AGENT_TEST_TLS_DIR;
    // Owned before the checks, so that a certificate that fails to load still frees the context.
    if (ctx != nullptr) tls_.reset(ctx);
    if (ctx == nullptr ||
        ::SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      return;  // port() stays 0
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses listenFd_ from its first step.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    // acceptLoop tests stopping_ under this lock before it adds a connection, so each one is
    // either in open_ here or closed there.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Only shut down, not closed: the descriptor belongs to its worker, which wakes from a blocked
    // read and closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // ends the blocked accept
  // The joins run without mu_, which the workers need in order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();  // no more are added once the acceptor has ended
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedHttpServer::Handle(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler of the path; a request already being handled keeps its own copy.
  handlers_[path] = std::move(handler);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return std::string(mode_ == Mode::kTls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

int ScriptedHttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string ScriptedHttpServer::CaFile() { return std::string(AGENT_TEST_TLS_DIR) + "/ca.pem"; }

void ScriptedHttpServer::acceptLoop() {
  while (!stopping()) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern a single call or connection; others, such as the one after the
      // listener is shut down, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping()) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedHttpServer::serve(int fd) {
  // TLS writes to the socket with write(2): a client that hung up would raise SIGPIPE, which
  // stays pending on this thread and goes with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  // The handshake runs on the worker, so a slow client does not hold up accept.
  if (tls_) {
    ssl = ::SSL_new(static_cast<SSL_CTX*>(tls_.get()));
    if (ssl != nullptr && (::SSL_set_fd(ssl, fd) != 1 || ::SSL_accept(ssl) != 1)) {
      ::SSL_free(ssl);
      // Without a session no answer can be sent, so the code below goes straight to closing the
      // socket.
      ssl = nullptr;
    }
  }
  if (!tls_ || ssl != nullptr) {
    HttpExchange x(*this, fd, ssl);
    if (ssl != nullptr) {
      const char* sni = ::SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (sni != nullptr) x.request_.serverName = sni;
    }
    if (readRequest(fd, ssl, x.request_)) {
      HttpHandler handler;
      {
        // The handler is copied out and called after the lock is released: Pause locks mu_ itself
        // and would deadlock, and a slow handler would block other connections.
        std::lock_guard lock(mu_);
        auto it = handlers_.find(x.request_.path);
        if (it == handlers_.end()) it = handlers_.find("*");
        if (it != handlers_.end()) {
          handler = it->second;
          // Counted before the handler runs, so a client that has its answer already finds the
          // hit.
          ++hits_[it->first];
        }
      }
      if (handler) {
        handler(x);
      } else {
        x.Respond(404, "no handler");
      }
    } else {
      x.Respond(400, "");
    }
  }
  if (ssl != nullptr) {
    ::SSL_shutdown(ssl);
    ::SSL_free(ssl);
  }
  // Closing and erasing under one lock keeps the destructor from shutting down a number that has
  // been reused for another socket.
  std::lock_guard lock(mu_);
  ::close(fd);
  std::erase(open_, fd);
}

}  // namespace agent::testsupport
