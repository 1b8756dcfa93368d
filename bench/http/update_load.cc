// Load generator: keep-alive clients post 100-sample bodies to POST /api/update of the API
// (listening on 127.0.0.2) for a fixed time, then the same number of threads call Update
// directly with the same samples; both against the development upstream on loopback. Prints
// requests per second, p50 and p99 latency of each, and the process's resident memory before,
// between and after. Usage: http_update_load [seconds=30] [threads=4]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "grpc/transfer.h"
#include "http/listener.h"
#include "http/server.h"
#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resident memory in kB, or -1 if the status file has no such line. For "VmRSS:  5120 kB", stol
// skips the blanks after the colon and stops at the unit, giving 5120.
long rssKb() {
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the upstream as a child process and learns its address from what it prints. The
// constructor reports no error: addr stays empty if no address showed up in time, so the caller
// must check it before use.
struct Upstream {
  pid_t pid = -1;
  std::string addr;
  explicit Upstream(const std::string& dir) {
    const std::string out = dir + "/upstream.out";
    const std::string bin = std::string(AGENT_BINARY_DIR) + "/tools/dev_upstream/dev-upstream";
    pid = ::fork();
    if (pid == 0) {
      // Redirected before the exec, so the new program inherits a stdout that goes to the file the
      // parent polls.
      std::freopen(out.c_str(), "w", stdout);
      ::execl(bin.c_str(), bin.c_str(), "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::regex grpc(R"(grpc (127\.0\.0\.1:\d+))");
    // At most 500 looks 10 ms apart, so about 5 s. The file is read again from the start each
    // time, since the address may appear at any moment.
    for (int i = 0; i < 500 && addr.empty(); ++i) {
      std::smatch m;
      const std::string text = readFile(out);
      if (std::regex_search(text, m, grpc)) addr = m[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Upstream() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The ten metric names each occur ten times, but idx differs in every sample, so all 100 are
// distinct series.
std::vector<agent::define::MetricValue> samples() {
  std::vector<agent::define::MetricValue> out;
  for (int i = 0; i < 100; ++i) {
    out.push_back({"app.bench.value" + std::to_string(i % 10), "127.0.0.2",
                   "idx=" + std::to_string(i), 12.5 + i, 1700000000, "gauge", 60});
  }
  return out;
}

// Builds the JSON by hand with no escaping, so the strings from samples() must stay free of quotes
// and backslashes. Timestamp, type and frequency are literals here and have to be changed together
// with samples() to keep both loads equal. Values get six decimals: 12.5 is written as 12.500000.
std::string body(const std::vector<agent::define::MetricValue>& s) {
  std::string b = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) b += ",";
    b += R"({"Metric":")" + s[i].Metric + R"(","Endpoint":")" + s[i].Endpoint + R"(","Tags":")" +
         s[i].Tags + R"(","Value":)" + std::to_string(s[i].Value) +
         R"(,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  }
  return b + "]";
}

struct Run {
  size_t ok = 0, failed = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
};

// Runs call on threads threads for seconds; call returns success.
template <typename Call>
Run drive(int threads, int seconds, Call call) {
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<double>> lat(threads);
  std::atomic<size_t> ok{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Made inside the thread, so each client has its own state; for HTTP that is its own
      // connection.
      auto state = call.NewState();
      // The time is checked only between calls. A call in progress at the end still finishes, so a
      // run can last longer than asked.
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const bool good = call(state);
        // Failed calls are recorded too, so the percentiles cover both outcomes.
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        (good ? ok : failed)++;
      }
    });
  }
  for (auto& th : pool) th.join();
  Run r;
  // Taken after the joins, so the rate is divided by the time really spent, including those last
  // calls.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = ok;
  r.failed = failed;
  for (auto& l : lat) r.latencyMs.insert(r.latencyMs.end(), l.begin(), l.end());
  std::sort(r.latencyMs.begin(), r.latencyMs.end());
  return r;
}

// Expects ascending input, which drive provides by sorting. The rank is rounded down: for 5 values
// and p 0.50, 2.5 becomes index 2, the middle one. The min keeps p = 1 on the last element.
double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

// The rate counts successful requests only.
void print(const char* name, const Run& r) {
  std::printf("%-22s requests/s %9.1f  p50 %7.3f ms  p99 %7.3f ms  ok %zu  failed %zu\n", name,
              r.ok / r.seconds, pct(r.latencyMs, 0.50), pct(r.latencyMs, 0.99), r.ok, r.failed);
}

// One kept-alive connection to the API, reopened when the server closes it.
struct KeptAlive {
  // Declared before stream, so it is destroyed after the stream that uses it. Only blocking calls
  // are made, so nothing has to run it.
  boost::asio::io_context io;
  std::unique_ptr<boost::beast::tcp_stream> stream;
  // Kept between requests because a read may take in bytes past the end of one response, and the
  // next read needs them.
  boost::beast::flat_buffer buffer;
};

struct HttpCall {
  int port;
  const std::string* body;
  std::unique_ptr<KeptAlive> NewState() const { return std::make_unique<KeptAlive>(); }
  bool operator()(std::unique_ptr<KeptAlive>& c) const {
    namespace bhttp = boost::beast::http;
    boost::beast::error_code ec;
    // A null stream means there is no open connection: on the first call, or after a failure or a
    // close by the server. The connect is then part of that call's latency.
    if (!c->stream) {
      c->stream = std::make_unique<boost::beast::tcp_stream>(c->io);
      c->stream->connect(
          {boost::asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(port)}, ec);
      if (ec) {
        c->stream.reset();
        return false;
      }
      // Without this, small writes could be held back while earlier data awaits acknowledgement,
      // which would distort the latencies.
      c->stream->socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/update", 11);
    req.set(bhttp::field::host, "127.0.0.2");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *body;
    req.keep_alive(true);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    bhttp::response<bhttp::string_body> res;
    bhttp::write(*c->stream, req, ec);
    if (!ec) bhttp::read(*c->stream, c->buffer, res, ec);
    // Dropping the stream makes the next call reconnect. The failed request itself is not retried.
    if (ec || !res.keep_alive()) c->stream.reset();
    return !ec && res.result_int() == 200;
  }
};

struct DirectCall {
  const std::vector<agent::define::MetricValue>* batch;
  // A placeholder: direct calls keep no state, but drive expects the same shape from both kinds of
  // call.
  int NewState() const { return 0; }
  bool operator()(int&) const { return agent::grpc::Update(*batch, 0).ok(); }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/http_update_load.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  agent::log::InitLogger(dir + "/log", "agent", ".log", 50, "INFO");
  Upstream up(dir);
  if (up.addr.empty()) {
    std::fprintf(stderr, "dev-upstream did not start\n");
    return 1;
  }
  auto cfg = std::make_shared<agent::config::GlobalConfig>();
  cfg->Ip = "127.0.0.2";
  cfg->Transfer.Addr = up.addr;
  cfg->Transfer.Timeout = 10;
  cfg->Http.Enabled = true;
  agent::config::Publish(cfg);

  auto* env = new agent::http::ApiEnv();
  agent::http::Router routes;
  agent::http::InstallApi(routes, *env);
  agent::http::ServerLoop loop;
  // Port 0 asks for any free port, so the real number is requested only after Bind has succeeded.
  auto api = loop.Add("127.0.0.2", 0, routes);
  if (!api->Bind().ok()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.2\n");
    return 1;
  }
  const int port = api->BoundPort();
  api->Start();
  loop.Start();

  const auto batch = samples();
  const std::string text = body(batch);
  std::printf("%d threads, %d s each, %zu samples per request (%zu bytes)\n", threads, seconds,
              batch.size(), text.size());
  // Read after the batch and its text are built, so both are already part of the starting figure.
  const long rss0 = rssKb();
  const Run http = drive(threads, seconds, HttpCall{port, &text});
  // The latencies of the HTTP run are still held in http, so this figure and the next include
  // them, at 8 bytes or more per request.
  const long rss1 = rssKb();
  const size_t workers = loop.pool().Threads();  // those started for the load, not yet idle
  const Run direct = drive(threads, seconds, DirectCall{&batch});
  const long rss2 = rssKb();
  print("POST /api/update", http);
  print("direct Update", direct);
  std::printf("ratio http/direct      %.2f\n",
              (http.ok / http.seconds) / (direct.ok / direct.seconds));
  std::printf("RSS kB: before %ld, after HTTP load %ld, after direct load %ld\n", rss0, rss1, rss2);
  std::printf("server threads: the loop and %zu workers (of %zu) after the HTTP load\n", workers,
              agent::http::ServerLoop::kWorkers);
  loop.Stop();
  // Flushed before the directory is removed, because the log files are inside it.
  agent::log::Flush();
  std::filesystem::remove_all(dir);
  return 0;
}
