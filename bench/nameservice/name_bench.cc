// Cost of a random instance pick (every upstream call makes one), of record decoding and of
// replacing a name's list.
#include <benchmark/benchmark.h>

#include "namenode.pb.h"
#include "nameservice/name_container.h"

namespace agent::nameservice {
namespace {

// Times reads, replacement and decoding for the container that maps a name to its instances. The
// read benchmarks share one container of 20 instances that is filled once and never freed, while
// the replacing one fills a container of its own. Filling builds the paths and records afresh, so
// their construction is part of the replacement cost.
void fill(NameContainer& names, int n) {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> recs;
  for (int i = 0; i < n; ++i) {
    paths.push_back("/ns/transfer/node" + std::to_string(i));
    recs.push_back({"10.0.0." + std::to_string(i), static_cast<uint32_t>(8000 + i), ""});
  }
  names.SetNameBatch("transferns", paths, recs);
}

NameContainer& shared() {
  static NameContainer* names = [] {
    auto* n = new NameContainer();
    fill(*n, 20);
    return n;
  }();
  return *names;
}

void BM_GetName(benchmark::State& state) {
  NameContainer& names = shared();
  for (auto _ : state) benchmark::DoNotOptimize(names.GetName("transferns"));
}
// Runs with 1, 2 and 4 threads on the same container, which shows the cost of concurrent readers.
BENCHMARK(BM_GetName)->ThreadRange(1, 4);

void BM_GetNameBatch(benchmark::State& state) {
  NameContainer& names = shared();
  for (auto _ : state) benchmark::DoNotOptimize(names.GetNameBatch("transferns"));
}
BENCHMARK(BM_GetNameBatch);

void BM_SetNameBatch(benchmark::State& state) {
  NameContainer names;
  for (auto _ : state) fill(names, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SetNameBatch)->Arg(3)->Arg(50);

void BM_Decode(benchmark::State& state) {
  tolvik3::NameNodeContent m;
  m.set_ip("10.20.30.40");
  m.set_port(8433);
  // Serialized once outside the loop, so only decoding is timed.
  const std::string data = m.SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeNameNodeContent(data));
}
BENCHMARK(BM_Decode);

}  // namespace
}  // namespace agent::nameservice

BENCHMARK_MAIN();
