// statfs of "/" asked directly and through the worker with a time-out that the filesystem
// collector uses: the wall time and the CPU time of one call, the hand-over to the worker
// thread and back included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "sys/device_usage.h"
#include "sys/timed_statfs.h"

namespace agent::sys {
namespace {

double cpuUs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void measure(benchmark::State& state, const StatFsFn& statfs) {
  const double cpu0 = cpuUs();
  for (auto _ : state) benchmark::DoNotOptimize(statfs("/"));
  state.counters["cpu_us"] = benchmark::Counter(cpuUs() - cpu0, benchmark::Counter::kAvgIterations);
}

void BM_StatFsDirect(benchmark::State& state) { measure(state, StatFs); }

void BM_StatFsOnWorker(benchmark::State& state) { measure(state, WithTimeout(StatFs)); }

BENCHMARK(BM_StatFsDirect);
BENCHMARK(BM_StatFsOnWorker);

}  // namespace
}  // namespace agent::sys

BENCHMARK_MAIN();
