// One pass of each collector that still runs shell pipelines, on the live host, with the CPU time the
// agent spends itself (RUSAGE_SELF) apart from that of the commands it runs (RUSAGE_CHILDREN,
// which counts every reaped child with the grandchildren it reaped in turn).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <functional>

#include "funcs/ports.h"
#include "funcs/socket_stat.h"
#include "sys/command.h"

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

void BM_ShellTrue(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(sys::RunShell("true", std::chrono::seconds(3))); });
}

void BM_SocketStatSummaryMetrics(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(SocketStatSummaryMetrics(sys::RunShell)); });
}

void BM_PortMetricsThreePorts(benchmark::State& state) {
  const std::vector<uint32_t> ports = {22, 80, 443};
  measure(state, [&] { benchmark::DoNotOptimize(PortMetrics(ports, sys::RunShell)); });
}

BENCHMARK(BM_ShellTrue)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketStatSummaryMetrics)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortMetricsThreePorts)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
