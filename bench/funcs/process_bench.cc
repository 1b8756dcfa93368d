// One process-watcher pass beside the bare walk of the same process table: every pid's stat and
// cmdline opened, read and closed. Over the live /proc with five watched names, and over fixture
// trees of 1,000 and 10,000 pids, where the cost must grow with the number of pids and nothing
// else.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../bare_read.h"
#include "base/root.h"
#include "funcs/process_watch.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "scratch.h"

namespace agent::funcs {
namespace {

namespace fs = std::filesystem;

using bench::bareRead;

// The walk any process lister pays at the least: list /proc, read stat and cmdline of each pid.
void bareWalk(const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = proc + "/" + e->d_name;
    bareRead(dir + "/stat");
    bareRead(dir + "/cmdline");
  }
  ::closedir(d);
}

// The log (a pass writes its start, end and per-entry lines) and the fixture trees.
const fs::path& scratch() { return bench::ScratchDir("process_bench"); }

// A /proc of n pids: daemons with a few arguments, three descriptors each; every hundredth pid
// runs one of the five watched programs.
base::Root fixture(int n) {
  static std::map<int, base::Root> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path root = scratch() / ("root" + std::to_string(n));
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  write(root / "proc/stat", "btime 1699990000\n");
  write(root / "proc/meminfo", "MemTotal: 16384000 kB\n");
  for (int i = 0; i < n; ++i) {
    const int pid = 1000 + i;
    const std::string name = i % 100 == 0 ? "watched" + std::to_string(i / 100 % 5) : "daemon";
    const fs::path dir = root / "proc" / std::to_string(pid);
    write(dir / "cmdline", "/usr/sbin/" + name + std::string(1, '\0') + "--config" +
                               std::string(1, '\0') + "/etc/" + name + ".conf" +
                               std::string(1, '\0'));
    write(dir / "stat", std::to_string(pid) + " (" + name +
                            ") S 1 1 1 0 -1 4194560 100 0 0 0 12 7 0 0 20 0 1 0 5000 1000000 "
                            "2560 18446744073709551615\n");
    for (int f = 0; f < 3; ++f) write(dir / "fd" / std::to_string(f), "");
  }
  return made.emplace(n, base::Root(root.string())).first->second;
}

// Five watched names of the live host: the base names of the first distinct programs running.
std::vector<MonitorProcess> liveNames(const sys::ProcReader& reader) {
  std::vector<MonitorProcess> out;
  std::set<std::string> seen;
  for (const auto& p : ListProcesses(reader).value()) {
    if (p.cmdline.empty() || p.cmdline[0].empty()) continue;
    const std::string base = fs::path(p.cmdline[0]).filename().string();
    if (base.empty() || !seen.insert(base).second) continue;
    out.push_back({base, 1});
    if (out.size() == 5) break;
  }
  return out;
}

// One watcher with its tables, CPU figures present for every pid so no pass logs their absence.
struct Watch {
  explicit Watch(base::Root root) : reader(std::move(root)) {
    for (int32_t pid : reader.Pids().value()) cpu.addProcessStat(pid, 1.5);
  }
  sys::ProcReader reader;
  ProcessDataMap histories;
  ProcessCpuTable cpu;
  metrics::GaugeSet gauges;
  ProcessWatcher watcher{reader, histories, cpu, gauges};
};

void report(benchmark::State& state, const sys::ProcReader& reader) {
  state.counters["pids"] = static_cast<double>(reader.Pids()->size());
}

void BM_Live_BareWalk(benchmark::State& state) {
  scratch();
  for (auto _ : state) bareWalk("/proc");
  report(state, sys::ProcReader());
}
void BM_Live_Watcher(benchmark::State& state) {
  scratch();
  Watch w{base::Root()};
  const auto names = liveNames(w.reader);
  size_t samples = 0;
  for (auto _ : state) samples = w.watcher.ProcessMetricsSafe(names)->size();
  report(state, w.reader);
  state.counters["samples"] = static_cast<double>(samples);
}

void BM_Fixture_BareWalk(benchmark::State& state) {
  const base::Root root = fixture(static_cast<int>(state.range(0)));
  const std::string proc = root.Proc("");
  for (auto _ : state) bareWalk(proc);
  report(state, sys::ProcReader(root));
}
void BM_Fixture_Watcher(benchmark::State& state) {
  Watch w{fixture(static_cast<int>(state.range(0)))};
  std::vector<MonitorProcess> names;
  for (int i = 0; i < 5; ++i) names.push_back({"watched" + std::to_string(i), 1});
  size_t samples = 0;
  for (auto _ : state) samples = w.watcher.ProcessMetricsSafe(names)->size();
  report(state, w.reader);
  state.counters["samples"] = static_cast<double>(samples);
}

BENCHMARK(BM_Live_BareWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Live_Watcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fixture_BareWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fixture_Watcher)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
