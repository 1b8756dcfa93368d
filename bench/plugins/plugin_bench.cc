// The agent's side of one plugin run: a trivial type-0 script checked, started, waited for, its
// output decoded and handed to Update on a loopback transfer server, beside the same script
// started with posix_spawn and read to the end. Children's CPU is reported apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "log/log.h"
#include "plugins/run.h"
#include "plugins/script_files.h"
#include "tolvik3.grpc.pb.h"

// Compares a full plugin run with a bare spawn of the same script. Both benchmarks share one
// lazily built setup, which holds the loopback server, the script on disk, the published config
// and the item describing the script. Each takes CPU readings of this process and of its children
// before the loop and reports the differences per iteration, so the script's own cost stays apart
// from the agent's.
extern char** environ;

namespace {
namespace fs = std::filesystem;

class Sink final : public ::tolvik3::Transfer::Service {
  ::grpc::Status Update(::grpc::ServerContext*, const ::tolvik3::TransferRequest* req,
                        ::tolvik3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    return ::grpc::Status::OK;
  }
};

struct Setup {
  Sink sink;
  std::unique_ptr<::grpc::Server> server;
  std::string dir;
  std::string script;
  ::tolvik3::MonitorItem item;
  Setup() {
    int port = 0;
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&sink);
    // Must come before the config is filled in, since port is set by this call.
    server = b.BuildAndStart();
    char tmpl[] = "/tmp/agent-plugin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    agent::log::InitLogger(dir + "/log", "bench", ".log", 0, "INFO");
    script = dir + "/trivial.sh";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before its mode is set and its digest taken.
    std::ofstream(script) << "#!/bin/sh\necho '[{\"Tags\":\"k=v\",\"Value\":1}]'\n";
    fs::permissions(script, fs::perms(0755));
    auto cfg = std::make_shared<agent::config::GlobalConfig>();
    cfg->Ip = "127.0.0.9";
    cfg->Plugin.Dir = dir;
    cfg->Transfer.Addr = "127.0.0.1:" + std::to_string(port);
    cfg->Transfer.Timeout = 30;
    agent::config::Publish(cfg);
    item.set_scriptname("trivial.sh");
    // Computed from the file just written, so the item still matches if the script text above is
    // changed.
    item.set_scriptmd5(agent::plugins::FileMd5(script).value());
    item.set_metricname("bench.plugin");
    item.set_frequency(60);
    item.set_scripttimeout(10);
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// The system counts a child here only once it has been waited for. Seconds and microseconds are
// added separately: 2 s and 500000 us give 2.5.
double childCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Call it after the loop, with readings taken before it. A rise of 0.5 s over 100 iterations is
// reported as 5 ms.
void report(benchmark::State& state, double self0, double child0) {
  const double n = static_cast<double>(state.iterations());
  state.counters["agent_cpu_ms"] = (selfCpuSeconds() - self0) * 1e3 / n;
  state.counters["child_cpu_ms"] = (childCpuSeconds() - child0) * 1e3 / n;
}

// One whole run as the scheduler makes it.
void BM_PluginRun(benchmark::State& state) {
  Setup& s = setup();
  agent::plugins::Stats stats;
  agent::plugins::RunEnv env;
  env.stats = &stats;
  // Read after setup(), so building the server and the script is not charged to the runs.
  const double self0 = selfCpuSeconds(), child0 = childCpuSeconds();
  for (auto _ : state) agent::plugins::PluginRun(s.item, env);
  report(state, self0, child0);
  // Checked once at the end: a recorded failure in any iteration marks the whole benchmark as
  // failed.
  if (stats.GetFailedNumMap().size() != 0) state.SkipWithError("a run failed");
}
BENCHMARK(BM_PluginRun)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least a run can cost: spawn, read the output to its end, reap.
void BM_BareSpawn(benchmark::State& state) {
  Setup& s = setup();
  const double self0 = selfCpuSeconds(), child0 = childCpuSeconds();
  for (auto _ : state) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the script. The copy made as descriptor 1
    // does not carry the flag, so stdout survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {s.script.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, s.script.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // End of file comes only when no write end is open, which is why the parent closes its own
    // first. Otherwise this loop would never finish.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    // Skipped when the spawn failed, as pid would then name no child. The wait also moves the
    // script's CPU time into the children's total that report reads.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  report(state, self0, child0);
}
BENCHMARK(BM_BareSpawn)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
