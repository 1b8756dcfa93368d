// The server's event loop with its worker pool, and its listeners: each listener accepts
// connections on one address within its bounds and serves one route table on them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/work_pool.h"
#include "http/limits.h"
#include "http/router.h"

namespace agent::http {

class Connection;
class ServerLoop;

// "host:port" as the listeners print and bind it.
std::string JoinHostPort(const std::string& host, int64_t port);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Use ServerLoop::Add.
  Listener(ServerLoop& loop, std::string host, int64_t port, Router router, Limits limits);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& addr() const { return addr_; }
  const Limits& limits() const { return limits_; }
  const Router& router() const { return router_; }
  ServerLoop& loop() { return loop_; }

  // Binds and listens (SO_REUSEADDR only: a port another socket holds is an error). The error
  // reads "listen tcp <addr>: bind: <reason>".
  [[nodiscard]] base::Status Bind();
  // Accepts on the loop from now on; call after a successful Bind.
  void Start();
  // Closes the listening socket and every open connection. Thread-safe.
  void Stop();
  // The port bound (the one the system picked for port 0); 0 before Bind.
  uint16_t BoundPort() const;
  // Connections open now.
  size_t Connections() const { return open_.load(std::memory_order_relaxed); }

  // For Connection: its end (frees its place under the bounds).
  void Release(const std::string& remoteAddr, bool counted);

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // Takes a place for a caller; false when a bound is reached.
  bool admit(const std::string& remoteAddr, bool& counted);

  ServerLoop& loop_;
  const std::string host_;
  const int64_t port_;
  const std::string addr_;
  const Router router_;
  const Limits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;  // after running out of descriptors
  std::atomic<size_t> open_{0};

  std::mutex mu_;  // guards perAddress_ and conns_
  std::map<std::string, size_t> perAddress_;
  std::vector<std::weak_ptr<Connection>> conns_;
};

class ServerLoop {
 public:
  // Threads of the worker pool, for handlers that may wait.
  static constexpr size_t kWorkers = 8;

  // A loop with an io_context of its own, run by Run or Start.
  explicit ServerLoop(size_t workers = kWorkers);
  // Listeners on io, a loop someone else runs (the process loop): Run, Start and Stop leave io
  // alone, and the destructor only closes the listeners.
  explicit ServerLoop(boost::asio::io_context& io, size_t workers = kWorkers);
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;
  // Stops every listener and the loop, and waits for the loop's thread and running handlers.
  ~ServerLoop();

  // A listener on host:port serving router; Bind and Start it.
  std::shared_ptr<Listener> Add(std::string host, int64_t port, Router router, Limits limits = {});

  // Runs the loop on the calling thread until Stop.
  void Run();
  // Runs the loop on a thread of its own, named "http".
  void Start();
  // Ends Run and the loop's thread. Thread-safe.
  void Stop();

  boost::asio::io_context& io() { return io_; }
  base::WorkPool& pool() { return pool_; }
  // Bytes of request bodies being read right now, against kBodyBudget.
  std::atomic<int64_t>& bodyBytes() { return bodyBytes_; }

 private:
  std::unique_ptr<boost::asio::io_context> ownIo_;  // null when io_ is someone else's
  boost::asio::io_context& io_;
  base::WorkPool pool_;
  std::atomic<int64_t> bodyBytes_{0};
  std::mutex mu_;  // guards listeners_
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::thread thread_;
};

// The listener bound for this process: the descriptors it may hold open, leaving the agent's
// own files room (a third of what the descriptor limit leaves, at most 512).
size_t ConnectionsPerListener();

// Writes the report of a failed handler (method, path, what it threw, the serving task's stack)
// to standard error, which is fatal.log once start-up has redirected it.
void ReportHandlerFailure(const Request& req, std::exception_ptr failure);

}  // namespace agent::http
