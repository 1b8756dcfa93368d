// The event loop, its listeners and their connection bounds.
#include "http/listener.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "http/connection.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Descriptors kept for the agent's own files, pipes and upstream connections.
constexpr size_t kReservedDescriptors = 256;
// Listeners that share the descriptor limit.
constexpr size_t kListeners = 3;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool isLoopbackAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_v4().is_loopback());
}

}  // namespace

std::string JoinHostPort(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

size_t ConnectionsPerListener() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 512;
  const size_t soft = static_cast<size_t>(lim.rlim_cur);
  if (soft <= kReservedDescriptors + kListeners) return 1;
  return std::min<size_t>(512, (soft - kReservedDescriptors) / kListeners);
}

void ReportHandlerFailure(const Request& req, std::exception_ptr failure) {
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

Listener::Listener(ServerLoop& loop, std::string host, int64_t port, Router router, Limits limits)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      addr_(JoinHostPort(host_, port_)),
      router_(std::move(router)),
      limits_(limits),
      acceptor_(loop.io()),
      pause_(loop.io()) {}

base::Status Listener::Bind() {
  auto fail = [&](const std::string& reason) {
    return base::Status::Error("listen tcp " + addr_ + ": bind: " + reason);
  };
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host_, ec);
  if (ec) {
    // A name instead of an address: its first address.
    tcp::resolver resolver(loop_.io());
    auto found = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec || found.empty()) return fail(ec ? ec.message() : "no address");
    address = found.begin()->endpoint().address();
  }
  if (port_ < 0 || port_ > 65535) return fail("invalid port");
  const tcp::endpoint ep(address, static_cast<unsigned short>(port_));
  acceptor_.open(ep.protocol(), ec);
  if (ec) return fail(ec.message());
  // Address reuse only: SO_REUSEPORT would let a second listener (another agent, or both
  // listeners on one address) share the port without an error.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return fail(ec.message());
  }
  return base::Status::Ok();
}

uint16_t Listener::BoundPort() const {
  boost::system::error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::Start() {
  asio::post(loop_.io(), [self = shared_from_this()] { self->accept(); });
}

void Listener::Stop() {
  asio::post(loop_.io(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
    std::vector<std::weak_ptr<Connection>> conns;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      conns.swap(self->conns_);
    }
    for (auto& weak : conns) {
      if (auto c = weak.lock()) c->Close();
    }
  });
}

void Listener::accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        self->onAccept(ec, std::move(socket));
      });
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors (or another passing failure): wait a moment instead of spinning.
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self = shared_from_this()](const boost::system::error_code& wec) {
      if (!wec) self->accept();
    });
    return;
  }
  boost::system::error_code rec, lec;
  const tcp::endpoint remote = socket.remote_endpoint(rec);
  const tcp::endpoint local = socket.local_endpoint(lec);
  Conn conn;
  if (!rec) {
    conn.remoteAddr = remote.address().to_string();
    conn.remotePort = remote.port();
  }
  if (!lec) {
    conn.localAddr = local.address().to_string();
    conn.localPort = local.port();
  }
  bool counted = false;
  if (rec || !admit(rec ? std::string() : conn.remoteAddr, counted)) {
    boost::system::error_code ignored;
    socket.close(ignored);  // over a bound: closed at once, nothing read
    return accept();
  }
  // An answer goes out in one write; it must not wait for the caller's acknowledgement.
  socket.set_option(tcp::no_delay(true), rec);
  auto c =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(conn), counted);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Forget the connections that have ended, so the list stays as long as the open ones.
    std::erase_if(conns_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    conns_.push_back(c);
  }
  c->Start();
  accept();
}

bool Listener::admit(const std::string& remoteAddr, bool& counted) {
  counted = false;
  if (open_.load(std::memory_order_relaxed) >= limits_.maxConnections) return false;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(remoteAddr, ec);
  if (!ec && (limits_.perAddressOnLoopback || !isLoopbackAddress(address))) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& n = perAddress_[remoteAddr];
    if (n >= limits_.maxPerAddress) {
      if (n == 0) perAddress_.erase(remoteAddr);
      return false;
    }
    ++n;
    counted = true;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Listener::Release(const std::string& remoteAddr, bool counted) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  if (!counted) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = perAddress_.find(remoteAddr);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

ServerLoop::ServerLoop(size_t workers)
    : ownIo_(std::make_unique<asio::io_context>(1)),
      io_(*ownIo_),
      pool_("http-work", workers, std::chrono::seconds(30)) {}

ServerLoop::ServerLoop(asio::io_context& io, size_t workers)
    : io_(io), pool_("http-work", workers, std::chrono::seconds(30)) {}

ServerLoop::~ServerLoop() {
  Stop();
  if (!ownIo_) {
    pool_.Close();
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.clear();
    return;
  }
  if (thread_.joinable()) thread_.join();
  // Handlers still running hand their answers to the loop; then the loop runs what is left (the
  // closed connections' last completions), so nothing outlives it.
  pool_.Close();
  io_.restart();
  while (io_.poll() > 0) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.clear();
}

std::shared_ptr<Listener> ServerLoop::Add(std::string host, int64_t port, Router router,
                                          Limits limits) {
  auto l = std::make_shared<Listener>(*this, std::move(host), port, std::move(router), limits);
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(l);
  return l;
}

void ServerLoop::Run() {
  auto work = asio::make_work_guard(io_);
  io_.run();
}

void ServerLoop::Start() {
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), "http");
}

void ServerLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : listeners_) l->Stop();
  }
  // The listeners close their sockets on the loop first; then the loop ends (when it is ours).
  if (ownIo_) asio::post(io_, [this] { io_.stop(); });
}

}  // namespace agent::http
