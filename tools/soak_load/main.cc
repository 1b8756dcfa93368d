// Load driver of the soak run: posts small valid bodies to "/api/update" and "/api/upload" of an
// agent on loopback, each route at a fixed rate, and writes one line a second of how the requests
// were answered; the totals go to standard output at the end. It stops after --seconds or on
// SIGINT/SIGTERM.
// Usage: soak-load --port P [--host 127.0.0.1] [--rate 200] [--seconds 60] [--threads 2]
//                  [--out FILE]
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// After the standard headers: Boost 1.74's coroutine support uses std::exchange unannounced.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int rate = 200;
  int seconds = 60;
  int threads = 2;
  std::string out;
};

// What one route's requests got: answered 2xx, answered otherwise, no answer at all, and the
// slots skipped because the driver fell more than a second behind its schedule.
enum Outcome { kOk, kNon2xx, kNoAnswer, kSkipped, kOutcomes };

struct Route {
  Route(const char* n, const char* p, bool u) : name(n), path(p), upload(u) {}
  const char* name;
  const char* path;
  bool upload;  // the body form of "/api/upload", else that of "/api/update"
  std::array<std::atomic<int64_t>, kOutcomes> second{};  // since the last report line
  std::array<std::atomic<int64_t>, kOutcomes> total{};
  std::mutex mu;
  std::map<int, int64_t> statuses;             // status code -> count, non-2xx only
  std::map<std::string, int64_t> firstBodies;  // the first few distinct non-2xx answers

  void count(Outcome o, int64_t n = 1) {
    second[o] += n;
    total[o] += n;
  }
};

std::string updateBody(int64_t seq, int64_t now) {
  return R"([{"Metric":"soak.update.value","Endpoint":"soak-host","Tags":"driver=soak","Value":)" +
         std::to_string(seq) + R"(,"Timestamp":)" + std::to_string(now) +
         R"(,"MetricType":"GAUGE","Frequency":1}])";
}

std::string uploadBody(int64_t seq, int64_t now) {
  // A token must be present; the development upstream takes any.
  return R"({"Token":"soak-driver","SessionId":"soak-)" + std::to_string(seq) +
         R"(","MetricValues":[{"Metric":"soak.upload.value","Endpoint":"soak-host","Tags":"driver=soak","Value":)" +
         std::to_string(seq) + R"(,"Timestamp":)" + std::to_string(now) +
         R"(,"MetricType":"GAUGE","Frequency":1}]})";
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One kept-alive connection to the API, opened again when the server has closed it (it rotates
// connections after a number of requests) or a request on it failed.
class Connection {
 public:
  Connection(asio::any_io_executor ex, const Options& o)
      : stream_(ex), peer_(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port)) {}

  // The answer to one POST, or nullopt when none came within the time-outs.
  asio::awaitable<std::optional<http::response<http::string_body>>> Post(const char* path,
                                                                         std::string body) {
    boost::system::error_code ec;
    auto code = asio::redirect_error(asio::use_awaitable, ec);
    if (open_ && closedByPeer()) close();
    if (!open_) {
      stream_.expires_after(std::chrono::seconds(2));
      co_await stream_.async_connect(peer_, code);
      if (ec) {
        close();
        co_return std::nullopt;
      }
      stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
      open_ = true;
    }
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, peer_.address().to_string() + ":" + std::to_string(peer_.port()));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream_, req, code);
    http::response<http::string_body> res;
    if (!ec) co_await http::async_read(stream_, buffer_, res, code);
    if (ec) {
      close();
      co_return std::nullopt;
    }
    if (!res.keep_alive()) close();
    co_return res;
  }

 private:
  // An idle kept-alive connection that has something to read has been closed by the server.
  bool closedByPeer() {
    pollfd p{stream_.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  void close() {
    stream_.close();
    buffer_.clear();
    open_ = false;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const asio::ip::tcp::endpoint peer_;
  bool open_ = false;
};

// One worker: its share of the route's rate on its own keep-alive connection.
asio::awaitable<void> work(const Options& o, Route& r, int index, Clock::time_point start,
                           Clock::time_point end) {
  const auto ex = co_await asio::this_coro::executor;
  Connection c(ex, o);
  asio::steady_timer timer(ex);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * o.threads / o.rate);
  auto next = start + period * index / o.threads;
  int64_t seq = index;
  while (!stopping && next < end) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto now = Clock::now();
    if (now - next > std::chrono::seconds(1)) {
      const int64_t behind = (now - next) / period;
      r.count(kSkipped, behind);
      next += period * behind;
    }
    next += period;
    const int64_t unixNow = static_cast<int64_t>(std::time(nullptr));
    std::string body = r.upload ? uploadBody(seq, unixNow) : updateBody(seq, unixNow);
    seq += o.threads;
    auto res = co_await c.Post(r.path, std::move(body));
    if (!res) {
      r.count(kNoAnswer);
      continue;
    }
    if (res->result_int() >= 200 && res->result_int() < 300) {
      r.count(kOk);
      continue;
    }
    r.count(kNon2xx);
    std::lock_guard lock(r.mu);
    ++r.statuses[res->result_int()];
    if (r.firstBodies.size() < 5) {
      ++r.firstBodies[std::to_string(res->result_int()) + " " + res->body()];
    }
  }
}

void worker(const Options& o, Route& r, int index, Clock::time_point start, Clock::time_point end) {
  asio::io_context ioc(1);
  asio::co_spawn(ioc, work(o, r, index, start, end), asio::detached);
  ioc.run();
}

bool parseInt(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1'000'000) return false;
  out = static_cast<int>(v);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: soak-load --port P [--host 127.0.0.1] [--rate 200] [--seconds 60] "
               "[--threads 2] [--out FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      ok = parseInt(v, o.port) && o.port < 65536;
    else if (a == "--rate")
      ok = parseInt(v, o.rate);
    else if (a == "--seconds")
      ok = parseInt(v, o.seconds);
    else if (a == "--threads")
      ok = parseInt(v, o.threads) && o.threads <= 64;
    else if (a == "--out")
      o.out = v;
    else
      ok = false;
    if (!ok) return usage();
  }
  if (o.port == 0) return usage();
  // Loopback only: the driver never sends anywhere else.
  in_addr addr{};
  if (::inet_pton(AF_INET, o.host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "soak-load: --host must be an IPv4 loopback address\n");
    return 2;
  }
  if (o.threads > o.rate) o.threads = o.rate;

  std::FILE* out = o.out.empty() ? nullptr : std::fopen(o.out.c_str(), "w");
  if (!o.out.empty() && !out) {
    std::perror(o.out.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::array<Route, 2> routes{{{"update", "/api/update", false}, {"upload", "/api/upload", true}}};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> pool;
  for (auto& r : routes) {
    for (int t = 0; t < o.threads; ++t)
      pool.emplace_back(worker, std::cref(o), std::ref(r), t, start, end);
  }

  // One line a second: the Unix time, then per route ok, non-2xx, no answer, skipped.
  if (out) {
    std::fprintf(out,
                 "time update_ok update_non2xx update_noanswer update_skipped upload_ok "
                 "upload_non2xx upload_noanswer upload_skipped\n");
  }
  auto tick = start;
  while (!stopping && Clock::now() < end) {
    tick += std::chrono::seconds(1);
    while (!stopping && Clock::now() < tick)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!out) continue;
    std::fprintf(out, "%lld", static_cast<long long>(std::time(nullptr)));
    for (auto& r : routes) {
      for (auto& n : r.second) std::fprintf(out, " %lld", static_cast<long long>(n.exchange(0)));
    }
    std::fprintf(out, "\n");
    std::fflush(out);
  }
  stopping = true;
  for (auto& t : pool) t.join();
  if (out) std::fclose(out);

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : routes) {
    std::printf("%s ok %lld non2xx %lld noanswer %lld skipped %lld seconds %.1f\n", r.name,
                static_cast<long long>(r.total[kOk].load()),
                static_cast<long long>(r.total[kNon2xx].load()),
                static_cast<long long>(r.total[kNoAnswer].load()),
                static_cast<long long>(r.total[kSkipped].load()), seconds);
    for (const auto& [status, n] : r.statuses) {
      std::printf("%s status %d %lld\n", r.name, status, static_cast<long long>(n));
    }
    for (const auto& [text, n] : r.firstBodies) {
      std::printf("%s answer %s\n", r.name, text.c_str());
    }
  }
  return 0;
}
