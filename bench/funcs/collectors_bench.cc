// One pass of each host collector over the live /proc and /sys, beside the bare open, read and
// close of the same files (and the same statfs calls) in the same run: the collector's cost over
// what reading the kernel's figures costs at the least.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../bare_read.h"
#include "base/root.h"
#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/load_avg.h"
#include "funcs/mem.h"
#include "funcs/net.h"
#include "funcs/open_files.h"
#include "metrics/registry.h"
#include "sys/mounts.h"
#include "sys/net_dev.h"

namespace agent::funcs {
namespace {

// Both halves of each pair build their paths from this one root, so they read the same files.
const base::Root kRoot;

using bench::bareRead;

// Extraction with >> stops at whitespace, so the trailing newline is dropped; if the file cannot
// be read the result is empty.
std::string release() {
  std::string r;
  std::ifstream("/proc/sys/kernel/osrelease") >> r;
  return r;
}

// Shared by both df benchmarks, so they select by the same rules. As regular expressions, "^/$"
// matches the root alone, while "^/boot" also matches /boot/efi.
config::FileSysConfig fileSys() {
  config::FileSysConfig c;
  c.MountDevice.WhiteList = {"^/dev/"};
  c.MountPoint.WhiteList = {"^/$", "^/boot", "^/data"};
  c.MountPoint.BlackList = {"^/var/lib/docker", "^/run"};
  return c;
}

// Each collector benchmark makes its own, so registrations never meet in one registry. The
// registry is declared before the set and therefore outlives it.
struct Gauges {
  Gauges() { (void)set.Register(registry); }
  metrics::Registry registry;
  metrics::GaugeSet set;
};

void BM_Load_Bare(benchmark::State& state) {
  for (auto _ : state) bareRead(kRoot.Proc("loadavg"));
}
void BM_Load_Collector(benchmark::State& state) {
  Gauges g;
  for (auto _ : state) benchmark::DoNotOptimize(LoadAvgMetrics(kRoot, g.set));
}

void BM_Mem_Bare(benchmark::State& state) {
  for (auto _ : state) bareRead(kRoot.Proc("meminfo"));
}
void BM_Mem_Collector(benchmark::State& state) {
  Gauges g;
  for (auto _ : state) benchmark::DoNotOptimize(MemMetrics(kRoot, g.set));
}

// bareRead returns quietly when a file cannot be opened, so on a host without limits.conf that
// read costs only the failed open.
void BM_OpenFiles_Bare(benchmark::State& state) {
  for (auto _ : state) {
    bareRead(kRoot.Proc("sys/fs/file-nr"));
    bareRead(kRoot.Proc("sys/fs/file-max"));
    bareRead(kRoot.Etc("security/limits.conf"));
  }
}
void BM_OpenFiles_Collector(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenFileNum(kRoot));
}

// The refresh and the collection together: one reading of /proc/net/dev and the speed files,
// then the figures.
void BM_Net_Bare(benchmark::State& state) {
  // The interfaces are listed once, before timing, so the loop pays for the reads alone and not
  // for finding or composing the speed paths.
  std::vector<std::string> speeds;
  auto list = sys::NetIfs(kRoot, {}, base::SystemClock());
  for (const auto& n : list.value()) speeds.push_back(kRoot.Sys("class/net/" + n.Iface + "/speed"));
  for (auto _ : state) {
    bareRead(kRoot.Proc("net/dev"));
    for (const auto& s : speeds) bareRead(s);
  }
}
void BM_Net_Collector(benchmark::State& state) {
  Gauges g;
  // The history lives outside the loop, so each pass after the first works on state left by the
  // one before, as in a running collector. The update must precede NetMetrics, which reads what it
  // stored.
  NetHistory h;
  for (auto _ : state) {
    (void)UpdateIfStats(h, kRoot, {}, base::SystemClock());
    benchmark::DoNotOptimize(NetMetrics(h, g.set));
  }
}

void BM_DiskIo_Bare(benchmark::State& state) {
  for (auto _ : state) bareRead(kRoot.Proc("diskstats"));
}
void BM_DiskIo_Collector(benchmark::State& state) {
  Gauges g;
  DiskHistory h;
  // Read once up front, so the kernel release lookup is not part of the timed pass.
  const std::string rel = release();
  // sda matches only the first pattern, while the partition sda1 matches both. The lists go to
  // IOStatsMetrics alone; the update before it does not receive them.
  config::WhiteBlackList lists{{"^(sd|vd|nvme|xvd)"}, {"[0-9]$"}};
  for (auto _ : state) {
    (void)UpdateDiskStats(h, kRoot, rel, base::SystemClock());
    benchmark::DoNotOptimize(IOStatsMetrics(h, lists, g.set));
  }
}

void BM_Df_Bare(benchmark::State& state) {
  std::vector<std::string> points;
  // Uses the collector's own mount listing and filters, so the statfs calls below cover the mount
  // points it selects. The list is fixed before timing.
  auto mounts = sys::ListMountPoint(kRoot, fileSys());
  for (const auto& m : mounts.value()) points.push_back(m.MountPoint);
  for (auto _ : state) {
    bareRead(kRoot.Proc("mounts"));
    for (const auto& p : points) {
      struct statfs s {};
      benchmark::DoNotOptimize(::statfs(p.c_str(), &s));
    }
  }
  // Reports how many statfs calls a pass makes, since the time depends on the host's mounts.
  state.counters["mounts"] = static_cast<double>(points.size());
}
void BM_Df_Collector(benchmark::State& state) {
  Gauges g;
  const auto lists = fileSys();
  for (auto _ : state) benchmark::DoNotOptimize(DfMetrics(kRoot, lists, sys::StatFs, g.set));
}

void BM_Cpu_Bare(benchmark::State& state) {
  for (auto _ : state) bareRead(kRoot.Proc("stat"));
}
void BM_Cpu_Collector(benchmark::State& state) {
  Gauges g;
  // Kept across passes like the other histories, so only the first pass starts from an empty one.
  CpuHistory h;
  for (auto _ : state) {
    (void)UpdateCpuStat(h, kRoot);
    benchmark::DoNotOptimize(CpuMetrics(h, g.set));
  }
}

// Registered in pairs, bare before collector, so the output shows each collector right under its
// baseline.
BENCHMARK(BM_Load_Bare);
BENCHMARK(BM_Load_Collector);
BENCHMARK(BM_Mem_Bare);
BENCHMARK(BM_Mem_Collector);
BENCHMARK(BM_OpenFiles_Bare);
BENCHMARK(BM_OpenFiles_Collector);
BENCHMARK(BM_Net_Bare);
BENCHMARK(BM_Net_Collector);
BENCHMARK(BM_DiskIo_Bare);
BENCHMARK(BM_DiskIo_Collector);
BENCHMARK(BM_Df_Bare);
BENCHMARK(BM_Df_Collector);
BENCHMARK(BM_Cpu_Bare);
BENCHMARK(BM_Cpu_Collector);

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
