// Cost of reloading a name from a loopback ZooKeeper server (one listing plus one read per
// child), the work of every watch event and of each periodic round.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "nameservice/name_container.h"
#include "support/zk_server.h"
#include "zookeeper/zk_pool.h"

namespace agent::nameservice {
namespace {

std::unique_ptr<testsupport::ZkServer> zk;

testsupport::ZkServer* server() {
  if (!zk) {
    auto r = testsupport::ZkServer::Start();
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::abort();
    }
    zk = std::move(*r);
  }
  return zk.get();
}

void BM_FetchZkListName(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const std::string path = "/bench/n" + std::to_string(children);
  for (int i = 0; i < children; ++i)
    if (!server()->PutRecord(path + "/c" + std::to_string(i), "127.0.0.1", 9000 + i).ok())
      state.SkipWithError("put failed");
  NameContainer names;
  for (auto _ : state)
    if (!names.FetchZkListName(server()->ConnStr(), "transferns", path).ok())
      state.SkipWithError("fetch failed");
  state.SetItemsProcessed(state.iterations() * children);
}
BENCHMARK(BM_FetchZkListName)->Arg(3)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent::nameservice

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Sessions first, then the server and its data directory.
  {
    std::lock_guard lock(agent::zookeeper::ZkConnPoolMu);
    agent::zookeeper::ZkConnPool.clear();
  }
  agent::nameservice::zk.reset();
  return 0;
}
