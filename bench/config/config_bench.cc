// Cost of binding the example configuration and of writing the configuration dump (the reload
// and configuration routes do one of each per request).
#include <benchmark/benchmark.h>

#include "config/dump.h"
#include "config/load.h"
#include "file/file.h"

namespace {

std::string exampleText() {
  auto text = agent::file::ToString(std::string(AGENT_SOURCE_DIR) + "/cfg.example.json");
  return text.ok() ? *text : std::string("{}");
}

void BM_ParseExampleConfig(benchmark::State& state) {
  const std::string text = exampleText();
  for (auto _ : state) {
    auto cfg = agent::config::ParseConfig(text);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseExampleConfig);

void BM_DumpConfig(benchmark::State& state) {
  auto cfg = agent::config::ParseConfig(exampleText());
  if (!cfg.ok()) {
    state.SkipWithError("example configuration does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent::config::DumpConfig(*cfg));
}
BENCHMARK(BM_DumpConfig);

}  // namespace

BENCHMARK_MAIN();
