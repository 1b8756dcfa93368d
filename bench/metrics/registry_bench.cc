// Local gauges: exposition of 2,000 series, and setting an existing series from two threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/registry.h"

namespace {

using agent::metrics::GaugeSeries;
using agent::metrics::GaugeVec;
using agent::metrics::Registry;

void BM_Expose2000Series(benchmark::State& state) {
  std::vector<std::unique_ptr<GaugeVec>> families;
  Registry r;
  for (int f = 0; f < 10; ++f) {
    families.push_back(std::make_unique<GaugeVec>(
        agent::metrics::GaugeOpts{"sys", "host", "family_" + std::to_string(f), "help text"},
        std::vector<std::string>{"device", "mount"}));
    (void)r.Register(*families.back());
    for (int s = 0; s < 200; ++s) {
      families.back()
          ->WithLabels({"sd" + std::to_string(s % 8), "/data/" + std::to_string(s)})
          .Set(s * 1.5);
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  state.counters["bytes_per_exposition"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Expose2000Series);

GaugeVec& sharedVec() {
  static GaugeVec* v = [] {
    auto* vec = new GaugeVec({"sys", "host", "cpu_usage", "node cpu usage"}, {"cpu"});
    for (int i = 0; i < 64; ++i) vec->WithLabels({"cpu" + std::to_string(i)}).Set(0);
    return vec;
  }();
  return *v;
}

// The usual call of a collector: look the series up by its label, then set it.
void BM_SetExistingByLabel(benchmark::State& state) {
  GaugeVec& vec = sharedVec();
  const std::string label = "cpu" + std::to_string(state.thread_index() * 7);
  double v = 0;
  for (auto _ : state) vec.WithLabels({label}).Set(v += 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetExistingByLabel)->Threads(1)->Threads(2);

// A caller that kept the series handle: one relaxed atomic store.
void BM_SetExistingByHandle(benchmark::State& state) {
  GaugeSeries& s = sharedVec().WithLabels({"cpu" + std::to_string(state.thread_index() * 7)});
  double v = 0;
  for (auto _ : state) s.Set(v += 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetExistingByHandle)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
