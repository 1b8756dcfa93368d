// One pass of the TCP state counts and of three port checks on the live host, read natively
// (netlink socket diagnostics, and /proc/net as where netlink is refused) beside the ss pipelines
// they replaced, with the CPU time the agent spends itself (RUSAGE_SELF) apart from that of the
// commands it runs (RUSAGE_CHILDREN, which counts every reaped child with the grandchildren it
// reaped in turn).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <functional>

#include "funcs/ports.h"
#include "funcs/socket_stat.h"
#include "sys/command.h"
#include "sys/socket_stat.h"

namespace agent::funcs {
namespace {

double cpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Runs pass once per iteration; the counters are CPU milliseconds per pass.
void measure(benchmark::State& state, const std::function<void()>& pass) {
  const double self0 = cpuMs(RUSAGE_SELF), children0 = cpuMs(RUSAGE_CHILDREN);
  for (auto _ : state) pass();
  state.counters["self_cpu_ms"] =
      benchmark::Counter(cpuMs(RUSAGE_SELF) - self0, benchmark::Counter::kAvgIterations);
  state.counters["children_cpu_ms"] =
      benchmark::Counter(cpuMs(RUSAGE_CHILDREN) - children0, benchmark::Counter::kAvgIterations);
}

const std::vector<uint32_t> kPorts = {22, 80, 443};

// The live host read as where netlink is refused: /proc/net's tables.
sys::SockSource procOnly() {
  return {.open = []() -> base::Result<std::unique_ptr<sys::DiagChannel>> {
            return base::Result<std::unique_ptr<sys::DiagChannel>>::Error("refused");
          },
          .root = {}};
}

void BM_ShellTrue(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(sys::RunShell("true", std::chrono::seconds(3))); });
}

void BM_TcpStates_ss(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(sys::SocketStatSummary(sys::RunShell)); });
}
void BM_TcpStates_netlink(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(SocketStatSummaryMetrics(sys::SockSource{})); });
}
void BM_TcpStates_procNet(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(SocketStatSummaryMetrics(procOnly())); });
}

void BM_PortsThree_ss(benchmark::State& state) {
  measure(state, [] {
    for (uint32_t port : kPorts) {
      benchmark::DoNotOptimize(sys::RunShell(PortCheckCmd(port), std::chrono::seconds(5)));
    }
  });
}
void BM_PortsThree_netlink(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(PortMetrics(kPorts, sys::SockSource{})); });
}
void BM_PortsThree_procNet(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(PortMetrics(kPorts, procOnly())); });
}

BENCHMARK(BM_ShellTrue)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpStates_ss)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpStates_netlink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpStates_procNet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortsThree_ss)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortsThree_netlink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortsThree_procNet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
