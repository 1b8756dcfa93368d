// Delivery pipeline figures against a loopback transfer server: samples per second from the
// queue through batching into Update beside raw Update calls of the same batch size; spool
// writing beside a plain buffered write of the same lines; resending a 100,000-record spool.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/work_pool.h"
#include "cache/receive_data.h"
#include "cache/spool.h"
#include "cache/spool_line.h"
#include "config/config.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "nameservice/name_container.h"
#include "tolvik3.grpc.pb.h"

namespace {
namespace fs = std::filesystem;
using agent::define::MetricValue;

// Stands in for the receiving end: it stores nothing and answers with the number of values in the
// request, so the server side adds little beyond gRPC's own transport and decoding.
class Sink final : public ::tolvik3::Transfer::Service {
  ::grpc::Status Update(::grpc::ServerContext*, const ::tolvik3::TransferRequest* req,
                        ::tolvik3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    return ::grpc::Status::OK;
  }
};

// The members are built in an order that matters. BuildAndStart fills in port, so the transfer
// address can only be composed after it, and the configuration is published last, once complete.
// The server holds a raw pointer to sink, which is declared first and so outlives it.
struct Loopback {
  Sink sink;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  std::string dir;
  Loopback() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&sink);
    server = b.BuildAndStart();
    // mkdtemp overwrites the X characters in place, which is why this is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/agent-cache-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto cfg = std::make_shared<agent::config::GlobalConfig>();
    cfg->Ip = "127.0.0.9";
    cfg->Transfer.Addr = "127.0.0.1:" + std::to_string(port);
    cfg->Transfer.Timeout = 30;
    cfg->Package.Size = 1000;
    cfg->Package.Frequency = 3600;
    cfg->Resender.SplitTime = 60;
    cfg->Resender.RetentionTime = 1'000'000'000;
    cfg->Resender.DataDir = dir + "/plain";
    agent::config::Publish(cfg);
    agent::log::SetLogLevel("INFO");
  }
  ~Loopback() { fs::remove_all(dir); }
};

// The first call starts the server and publishes the configuration; later calls return the same
// object. Each benchmark calls it before anything else, so the configuration is in place whichever
// one a filter selects.
Loopback& Server() {
  static Loopback* s = new Loopback();
  return *s;
}

// Deterministic in i, so runs are comparable. For i = 100 the tag is cpu=cpu36 (100 % 64), the
// value 14.5 (12.5 + 100 % 7) and the timestamp 1700000100.
MetricValue Sample(int64_t i) {
  return {"sys.host.cpu.usage",
          "127.0.0.9",
          "cpu=cpu" + std::to_string(i % 64),
          12.5 + i % 7,
          1700000000 + i,
          "gauge",
          60};
}

std::vector<MetricValue> Batch(int64_t n) {
  std::vector<MetricValue> b;
  for (int64_t i = 0; i < n; ++i) b.push_back(Sample(i));
  return b;
}

// The gRPC sender, counting the samples it got accepted.
class CountingSender final : public agent::cache::Sender {
 public:
  agent::grpc::SendOutcome Update(const std::vector<MetricValue>& batch, int attempt) override {
    // Starts as a transient failure, so a call that leaves the outcome unset is not counted as
    // delivered.
    agent::grpc::SendOutcome o = agent::grpc::SendOutcome::kTransient;
    (void)agent::grpc::Update(batch, attempt, &o);
    // Counts samples, not batches, because BM_Pipeline waits for a number of samples. It runs on
    // the sending thread while the producer polls, hence the atomic.
    if (o == agent::grpc::SendOutcome::kOk) delivered.fetch_add(batch.size());
    return o;
  }
  agent::grpc::SendOutcome UpdateGray(const std::vector<MetricValue>& batch) override {
    agent::grpc::SendOutcome o = agent::grpc::SendOutcome::kTransient;
    (void)agent::grpc::UpdateGray(batch, &o);
    return o;
  }
  std::atomic<size_t> delivered{0};
};

// The random source returns 0 whatever its argument, which removes chance from the timings. Only
// the sender's address is kept, so the sender must outlive whatever is built from this
// environment.
agent::cache::DeliveryEnv benchEnv(agent::cache::Sender& sender) {
  agent::cache::DeliveryEnv env;
  env.rand = [](int64_t) { return int64_t{0}; };
  env.sender = &sender;
  return env;
}

// Samples put by a producer into the batch, each full batch sent with Update on a pool thread.
void BM_Pipeline(benchmark::State& state) {
  Server();
  const int64_t size = state.range(0);
  // This changes the configuration shared by the whole binary and is not undone. The last
  // registered argument is 1000, the same value Loopback sets.
  agent::config::Update([&](auto& c) { c.Package.Size = size; });
  // Declaration order matters: rd refers to the spool and the pool, and both environments point at
  // sender, so destruction in reverse order takes down the users first.
  CountingSender sender;
  agent::cache::Spool spool(benchEnv(sender));
  agent::base::WorkPool pool("bench-send", 1, std::chrono::seconds(1));
  agent::cache::ReceiveData rd(10'000, spool, pool, benchEnv(sender));
  // A whole multiple of the batch size, so no partial batch remains for the wait below to depend
  // on: with size 100, 1,000 samples make exactly ten batches.
  const int64_t perIteration = size * 10;
  std::vector<MetricValue> samples = Batch(perIteration);
  size_t target = 0;
  for (auto _ : state) {
    for (const auto& v : samples) rd.Put(v);
    // delivered is never reset, so the target accumulates too: 1,000, then 2,000 and so on for
    // size 100. An iteration ends only when its last sample has been accepted.
    target += perIteration;
    while (sender.delivered.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * perIteration);
}
// Wall-clock time is used because the sending happens on another thread, whose work the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_Pipeline)->Arg(100)->Arg(1000)->UseRealTime();

// The same batches handed straight to Update.
void BM_RawUpdate(benchmark::State& state) {
  Server();
  auto batch = Batch(state.range(0));
  for (auto _ : state) {
    auto st = agent::grpc::Update(batch, 1);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawUpdate)->Arg(100)->Arg(1000)->UseRealTime();

// Appending batches of 1,000 to a spool file.
void BM_SpoolWrite(benchmark::State& state) {
  auto& srv = Server();
  agent::cache::Spool spool;
  const auto batch = Batch(1000);
  const std::string path = srv.dir + "/spool-write";
  int64_t n = 0;
  for (auto _ : state) {
    spool.StoreThroughBuff(path, batch);
    // Every hundredth batch the file is deleted off the clock, which caps it at 100,000 lines
    // however many iterations run.
    if (++n % 100 == 0) {
      state.PauseTiming();
      fs::remove(path);
      state.ResumeTiming();
    }
  }
  fs::remove(path);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpoolWrite);

// The same lines, already encoded, appended through a plain 4 KiB-buffered stream.
void BM_PlainBufferedWrite(benchmark::State& state) {
  auto& srv = Server();
  // Encoding is done before the loop, so only the writing is timed; the gap to
  // BM_PlainEncodeAndWrite is the cost of encoding.
  std::vector<std::string> lines;
  for (const auto& v : Batch(1000)) {
    std::string l;
    agent::cache::AppendSpoolLine(l, v);
    lines.push_back(std::move(l));
  }
  const std::string path = srv.dir + "/plain-write";
  int64_t n = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    // setvbuf has to come before the first write to the stream. With a null buffer, stdio
    // allocates its own.
    std::setvbuf(f, nullptr, _IOFBF, 4096);
    for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), f);
    std::fclose(f);
    if (++n % 100 == 0) {
      state.PauseTiming();
      fs::remove(path);
      state.ResumeTiming();
    }
  }
  fs::remove(path);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PlainBufferedWrite);

// The same lines encoded from the samples and written the plain way.
void BM_PlainEncodeAndWrite(benchmark::State& state) {
  auto& srv = Server();
  const auto batch = Batch(1000);
  const std::string path = srv.dir + "/plain-encode";
  int64_t n = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    std::setvbuf(f, nullptr, _IOFBF, 4096);
    std::string l;
    for (const auto& v : batch) {
      // AppendSpoolLine adds to the end of the string, so without this each write would repeat the
      // earlier lines. clear normally keeps the capacity, so later lines need few allocations.
      l.clear();
      agent::cache::AppendSpoolLine(l, v);
      std::fwrite(l.data(), 1, l.size(), f);
    }
    std::fclose(f);
    if (++n % 100 == 0) {
      state.PauseTiming();
      fs::remove(path);
      state.ResumeTiming();
    }
  }
  fs::remove(path);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PlainEncodeAndWrite);

// A spool file of 100,000 records read back, decoded and delivered in chunks of 1,000.
void BM_Resend100k(benchmark::State& state) {
  auto& srv = Server();
  CountingSender sender;
  agent::cache::Spool spool(benchEnv(sender));
  agent::cache::Resender resender(spool, srv.dir, agent::cache::Path::kPlain);
  const std::string path = srv.dir + "/1700000000";
  std::string text;
  for (int64_t i = 0; i < 100'000; ++i) agent::cache::AppendSpoolLine(text, Sample(i));
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Mode "w" truncates, so each pass starts from the same full file whatever the previous one
      // left behind. The rewrite is not timed.
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    state.ResumeTiming();
    if (!resender.ReadThroughBuff(path)) state.SkipWithError("resend failed");
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_Resend100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
